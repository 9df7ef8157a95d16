/*
 * Checks the small conversions around recognition requests: language name to code, usage options
 * to request body members, JSON value to text, and JSON value to a time that is not negative. Most
 * tests run a table of inputs through one function. Usage bodies are compared as dumped text, so
 * member order and number form (0.0, not 0) are part of what is expected.
 */
#include "asr/records.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "main/asr_actions.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"

namespace {

using namespace tvl::asr;
using tvl::Json;

TEST(LanguageMap, ExactKeysOnly) {
  EXPECT_EQ(language_code("Chinese (Mandarin, Mainland)"), "zh-CN");
  EXPECT_EQ(language_code("Spanish (Latin America)"), "es-419");
  EXPECT_EQ(language_code("Hindi (Latin)"), "hi-Latn");
  EXPECT_EQ(language_code("Vietnamese"), "vi");
  // The lookup neither trims nor folds case, and an unknown or empty name gives no code instead of
  // a default.
  for (const char* bad : {"english", " English", "English ", "Klingon", ""}) EXPECT_FALSE(language_code(bad)) << bad;
  EXPECT_FALSE(language_code_of(Json(3)));
  EXPECT_FALSE(language_code_of(Json(nullptr)));
  EXPECT_EQ(language_code_of(Json("Tamasheq")), "tmh");
  // Only the three Chinese names mention "chinese", and only their codes start with "zh".
  std::set<std::string_view> names;
  for (const auto& e : LANGUAGE_MAP) {
    names.insert(e.name);
    const bool chinese = tvl::text::lower(e.name).find("chinese") != std::string::npos;
    EXPECT_EQ(chinese, e.code.substr(0, 2) == "zh") << e.name;
  }
  // A set folds repeated names together, so this counts distinct names, not entries.
  EXPECT_EQ(names.size(), 63u);
  EXPECT_EQ(LANGUAGE_MAP[0].name, "Chinese (Mandarin, Mainland)");
  EXPECT_EQ(LANGUAGE_MAP[62].code, "vi");
}

// The members a request body gets from the usage options of a call.
Json usage_payload(const Json& kwargs, std::string_view stage = "asr") {
  Json body = Json::object();
  tvl::main::decode_usage_context(kwargs, stage).add_to(body);
  return body;
}

TEST(UsagePayload, Table) {
  struct Case {
    Json kwargs;
    const char* expected;
  };
  // Without a non-empty run id nothing is written at all. Once there is one, the empty name and
  // the null duration are left out, but a duration of 0.0 stays, and the number 7 becomes the text
  // "7". A usage_stage among the options wins over the stage argument.
  const Case cases[] = {
      {Json{{"usage_video_id", "v"}}, "{}"},
      {Json{{"usage_video_id", "v"}, {"usage_run_id", ""}}, "{}"},
      {Json{{"usage_video_id", "v"}, {"usage_run_id", "r"}},
       R"({"usage_video_id": "v", "usage_run_id": "r", "usage_stage": "asr"})"},
      {Json{{"usage_run_id", "r"}, {"usage_segment_id", "s"}, {"usage_video_duration_sec", 0.0}, {"usage_video_name", ""},
            {"usage_stage", "tts"}, {"usage_video_id", 7}},
       R"({"usage_video_id": "7", "usage_run_id": "r", "usage_stage": "tts", "usage_video_duration_sec": 0.0})"},
      {Json{{"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_video_name", "talk.mp4"}, {"usage_video_duration_sec", nullptr}},
       R"({"usage_video_id": "v", "usage_run_id": "r", "usage_stage": "asr", "usage_video_name": "talk.mp4"})"},
      {Json(nullptr), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(tvl::pyjson::dumps(usage_payload(c.kwargs)), c.expected);
  EXPECT_EQ(tvl::pyjson::dumps(usage_payload(Json{{"usage_video_id", "v"}, {"usage_run_id", "r"}}, "tts")),
            R"({"usage_video_id": "v", "usage_run_id": "r", "usage_stage": "tts"})");
}

// Values that reach messages and payloads as text read as Python's str().
TEST(ValueText, PythonTextForms) {
  // A string on its own is printed bare, but inside a list or object it is quoted, with double
  // quotes when it contains an apostrophe.
  const std::pair<const char*, const char*> cases[] = {
      {R"("plain")", "plain"},
      {"null", "None"},
      {"true", "True"},
      {"7", "7"},
      {"2.5", "2.5"},
      {"1e22", "1e+22"},
      {R"([1, "a"])", "[1, 'a']"},
      {R"({"code": 3, "msg": "it's"})", R"({'code': 3, 'msg': "it's"})"},
  };
  for (const auto& [json, text] : cases) {
    EXPECT_EQ(value_text(tvl::pyjson::loads(json)), text) << json;
  }
}

TEST(NonNegativeTime, Table) {
  // Text is parsed as a number, blanks around it allowed; whatever gives no usable number, NaN
  // included, becomes 0.0.
  const std::pair<Json, double> cases[] = {
      {Json("1.25"), 1.25}, {Json(-3), 0.0}, {Json(nullptr), 0.0}, {Json("abc"), 0.0},
      {Json(std::numeric_limits<double>::quiet_NaN()), 0.0}, {Json(2), 2.0}, {Json(Json::array()), 0.0},
      {Json(" 7 "), 7.0},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(_non_negative_time(value), expected) << tvl::pyjson::dumps(value);
  // -0.0 equals 0.0 in a comparison, so only the sign bit shows that the minus is gone.
  EXPECT_EQ(std::signbit(_non_negative_time(-0.0)), false);
}

}  // namespace
