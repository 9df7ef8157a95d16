// Python repr()/str() and the text form of decoded JSON values.
#include "platform/py_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/pyjson.hpp"

namespace {

TEST(PyText, ReprStrAndTextForm) {
  struct Case {
    const char* json;
    std::string repr, str, text_form;
  };
  // The three forms part at strings and containers. repr quotes a string, with double quotes when
  // it holds a single one; str and text_form give it bare. A dict comes out of str as its repr,
  // but out of text_form as JSON: null is None on its own and stays null inside the dict.
  const Case cases[] = {
      {"null", "None", "None", "None"},
      {"true", "True", "True", "True"},
      {"false", "False", "False", "False"},
      {"-7", "-7", "-7", "-7"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"7.0", "7.0", "7.0", "7.0"},
      {"1e22", "1e+22", "1e+22", "1e+22"},
      {"NaN", "nan", "nan", "nan"},
      {"-Infinity", "-inf", "-inf", "-inf"},
      {R"("it's")", R"("it's")", "it's", "it's"},
      {R"("a\nb")", R"('a\nb')", "a\nb", "a\nb"},
      {"[]", "[]", "[]", "[]"},
      {R"({"a": [1, 2.5, true, null], "b": "é"})", R"({'a': [1, 2.5, True, None], 'b': 'é'})",
       R"({'a': [1, 2.5, True, None], 'b': 'é'})", R"({"a": [1, 2.5, true, null], "b": "é"})"},
  };
  for (const auto& c : cases) {
    const tvl::Json v = tvl::pyjson::loads(c.json);
    EXPECT_EQ(tvl::pytext::repr(v), c.repr) << c.json;
    EXPECT_EQ(tvl::pytext::str(v), c.str) << c.json;
    EXPECT_EQ(tvl::pytext::text_form(v), c.text_form) << c.json;
  }
}

}  // namespace
