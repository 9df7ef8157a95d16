/*
 * Checks the texts and value rules that follow Python: the quoting of strings in messages, the
 * wording of OS errors, and the truth and type name of JSON values. Each test compares whole
 * results with fixed expectations, so a change of wording shows up here.
 */
#include "platform/error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/pyjson.hpp"

namespace {

TEST(ErrorText, ReprQuotesLikePython) {
  struct Case {
    std::string in, out;
  };
  // Single quotes are the default; double quotes are used when the text holds a single quote but
  // no double one. With both, the single quote is escaped. Non-ASCII text stays readable.
  const Case cases[] = {
      {"a.wav", "'a.wav'"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"line\nbreak\t\r", "'line\\nbreak\\t\\r'"},
      {std::string("nul\x01", 4), "'nul\\x01'"},
      {"配音.wav", "'配音.wav'"},
  };
  for (const Case& c : cases) EXPECT_EQ(tvl::text::py_repr(c.in), c.out) << c.in;
}

TEST(ErrorText, OsErrorsNameTheirFiles) {
  EXPECT_EQ(tvl::os_error_text(ENOENT, "/x/it's.wav"), "[Errno 2] No such file or directory: \"/x/it's.wav\"");
  // An empty path leaves out the name and its colon; a second path is joined with an arrow.
  EXPECT_EQ(tvl::os_error_text(EAGAIN, ""), "[Errno 11] Resource temporarily unavailable");
  EXPECT_EQ(tvl::os_error_text(EXDEV, "a", "b"), "[Errno 18] Invalid cross-device link: 'a' -> 'b'");
}

TEST(PyJsonValues, TruthAndTypeNamesFollowPython) {
  using tvl::Json;
  struct Case {
    Json value;
    bool truth;
    const char* type;
  };
  // Only zero and emptiness are false: "0", a list holding 0 and NaN are true. Signed and unsigned
  // numbers are both "int".
  const Case cases[] = {
      {Json(), false, "NoneType"},
      {Json(false), false, "bool"},
      {Json(true), true, "bool"},
      {Json(0), false, "int"},
      {Json(-3), true, "int"},
      {Json(0u), false, "int"},
      {Json(0.0), false, "float"},
      {Json(-0.0), false, "float"},
      {Json(std::nan("")), true, "float"},
      {Json(""), false, "str"},
      {Json("0"), true, "str"},
      {Json::array(), false, "list"},
      {Json::array({0}), true, "list"},
      {Json::object(), false, "dict"},
      {Json::object({{"a", nullptr}}), true, "dict"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvl::pyjson::truthy(c.value), c.truth) << c.value.dump();
    EXPECT_STREQ(tvl::pyjson::type_name(c.value), c.type) << c.value.dump();
  }
}

}  // namespace
