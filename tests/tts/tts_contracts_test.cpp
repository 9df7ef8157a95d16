// Synthesis contracts, service and language routing, and the proxy layer's
// configuration, usage fields and quota message.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"
#include "providers/cloud_manager.hpp"
#include "support/test_util.hpp"
#include "main/tts_requests.hpp"
#include "tts/contracts.hpp"
#include "tts/proxy.hpp"
#include "tts/routing.hpp"

using tvl::Json;
using tvl::test::ScopedEnv;
namespace tts = tvl::tts;

namespace {

// Returns the text of the raised error. error_of gives "<no error>" when nothing is raised, so a
// manifest accepted by mistake shows up as a plain mismatch.
std::string parse_error(const std::string& manifest) {
  return tvl::test::error_of([&] { tvl::main::parse_batch_tts_manifest(tvl::pyjson::loads(manifest)); });
}

TEST(TtsManifest, AcceptedForms) {
  // A bare array is the older form and holds synthesis tasks only. reference_tasks then stays
  // unset, which differs from the empty list that a version 2 object can carry.
  auto legacy = tvl::main::parse_batch_tts_manifest(tvl::pyjson::loads("[]"));
  EXPECT_EQ(legacy.synthesis_tasks, Json::array());
  EXPECT_FALSE(legacy.reference_tasks.has_value());

  // The parser does not look into the entries: numbers, strings and null pass through unchanged,
  // so whoever reads the tasks must check each one.
  auto non_objects = tvl::main::parse_batch_tts_manifest(tvl::pyjson::loads("[1, \"x\", null]"));
  EXPECT_EQ(tvl::pyjson::dumps(non_objects.synthesis_tasks), "[1, \"x\", null]");

  // The version is compared as a number, so 2.0 is accepted like 2, and an unknown key such as "x"
  // is ignored.
  for (const char* text : {R"({"schemaVersion": 2, "synthesisTasks": [], "referenceTasks": []})",
                           R"({"schemaVersion": 2.0, "synthesisTasks": [], "referenceTasks": [], "x": 1})"}) {
    auto v2 = tvl::main::parse_batch_tts_manifest(tvl::pyjson::loads(text));
    EXPECT_EQ(v2.synthesis_tasks, Json::array()) << text;
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(v2.reference_tasks.has_value()) << text;
    EXPECT_EQ(*v2.reference_tasks, Json::array()) << text;
  }
  auto tasks = tvl::main::parse_batch_tts_manifest(tvl::pyjson::loads(
      R"({"schemaVersion": 2, "synthesisTasks": [{"index": 3}], "referenceTasks": [{"speaker": "A"}]})"));
  EXPECT_EQ(tasks.synthesis_tasks[0]["index"], 3);
  EXPECT_EQ((*tasks.reference_tasks)[0]["speaker"], "A");
}

TEST(TtsManifest, RejectedForms) {
  const std::string kShape = "Batch TTS manifest must be an array or object";
  const std::string kVersion = "Unsupported batch TTS manifest version";
  const std::string kLists = "Invalid batch TTS manifest task lists";
  // The checks run in a fixed order: first the shape, then the version, then the two lists. A
  // missing version is an error even when both lists are valid, and "2" as a string or true is not
  // a version number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("text")", kShape},
      {"3", kShape},
      {"true", kShape},
      {"null", kShape},
      {R"({"schemaVersion": "2", "synthesisTasks": [], "referenceTasks": []})", kVersion},
      {R"({"schemaVersion": 1, "synthesisTasks": [], "referenceTasks": []})", kVersion},
      {R"({"schemaVersion": true, "synthesisTasks": [], "referenceTasks": []})", kVersion},
      {R"({"schemaVersion": null, "synthesisTasks": [], "referenceTasks": []})", kVersion},
      {R"({"synthesisTasks": [], "referenceTasks": []})", kVersion},
      // The version is checked before the lists are looked at.
      {R"({"schemaVersion": 3, "synthesisTasks": 5})", kVersion},
      {R"({"schemaVersion": 2, "synthesisTasks": []})", kLists},
      {R"({"schemaVersion": 2, "synthesisTasks": [], "referenceTasks": {}})", kLists},
      {R"({"schemaVersion": 2, "synthesisTasks": null, "referenceTasks": []})", kLists},
  };
  for (const auto& [manifest, message] : cases) EXPECT_EQ(parse_error(manifest), message) << manifest;
}

TEST(TtsContracts, TooShortMarkers) {
  // A marker may stand anywhere in the detail and in any letter case, as "AUDIO DURATION" in the
  // middle of a sentence shows. Words such as "limit" alone are not enough, so a rate limit stays
  // an ordinary failure.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Upstream error: AUDIO DURATION below the limit", true},
      {"参考音频时长过短，请重试", true},
      {"{\"error\": \"cadrix_reference_too_short\"}", true},
      {"reference must be at least 5 seconds", true},
      {"AudioShortError", true},
      {"有效人声不足", true},
      {"", false},
      {"rate limit exceeded, slow down", false},
      {"internal server error", false},
  };
  for (const auto& [detail, expected] : cases) EXPECT_EQ(tts::is_reference_too_short_error(detail), expected) << detail;
  // Pins the size of the list, so adding or removing a marker also means changing this number.
  EXPECT_EQ(tts::reference_too_short_markers().size(), 12u);
}

TEST(TtsRouting, ServiceNamesAndModels) {
  // Holds the expected results of two separate lookups on the same name: the service key and the
  // ElevenLabs model, which is unset when the name does not choose one.
  struct Case {
    std::optional<std::string> name;
    std::string key;
    std::optional<std::string> model;
  };
  // Names are trimmed and lower-cased, then compared whole. Anything unknown, empty or unset falls
  // back to indextts2. A short name can stand for a full model id: "eleven_flash" gives
  // "eleven_flash_v2_5", while plain "elevenlabs" gives no model.
  const std::vector<Case> cases = {
      {" ElevenLabs ", "elevenlabs", std::nullopt},
      {"CX", "cadrix", std::nullopt},
      {"clone_plus", "cadrix", std::nullopt},
      {"siliconflow", "indextts2", std::nullopt},
      {"auto", "indextts2", std::nullopt},
      {std::nullopt, "indextts2", std::nullopt},
      {"", "indextts2", std::nullopt},
      {"something-else", "indextts2", std::nullopt},
      {"elevenlabs2", "indextts2", std::nullopt},  // never matched as part of a longer name
      {"eleven_flash", "elevenlabs", "eleven_flash_v2_5"},
      {"ELEVENLABS_V3", "elevenlabs", "eleven_v3"},
      {"eleven_multilingual_v2", "elevenlabs", "eleven_multilingual_v2"},
      {"11labs", "elevenlabs", std::nullopt},
      {"indextts2", "indextts2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tts::resolve_tts_service(c.name), c.key) << c.name.value_or("<none>");
    EXPECT_EQ(tts::elevenlabs_model_for_service(c.name), c.model) << c.name.value_or("<none>");
  }
  // An unset name counts as an IndexTTS2 name, because it is that service's default.
  EXPECT_TRUE(tts::is_indextts2_service_name(std::nullopt));
  EXPECT_TRUE(tts::is_indextts2_service_name(" Index "));
  EXPECT_FALSE(tts::is_indextts2_service_name("unknown"));  // resolves to indextts2, but is no IndexTTS2 name
}

TEST(TtsRouting, LanguageGates) {
  struct Case {
    std::string language;
    bool index;
    bool cadrix;
  };
  // Both gates look for a language name inside the text, ignoring case: "English (US)" passes, and
  // "Souththailand" passes Cadrix because it contains "thai". Two-letter codes match nothing. An
  // empty language passes both gates.
  const std::vector<Case> cases = {
      {"", true, true},           {"Chinese", true, true},    {"MANDARIN", true, true},
      {"english", true, true},    {"English (US)", true, true}, {"Japanese", false, true},
      {"Spanish", false, false},  {"Italian", false, false},  {"Arabic", false, false},
      {"Cantonese", false, true}, {"Korean", false, true},    {"Thai", false, true},
      {"Souththailand", false, true}, {"zh", false, false},   {"en", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tts::is_supported_tts_language(c.language), c.index) << c.language;
    EXPECT_EQ(tts::is_cadrix_supported_language(c.language), c.cadrix) << c.language;
  }
  // The total is fixed here, so a change to Cadrix's language list has to be matched in this test.
  EXPECT_EQ(tts::cadrix_language_tokens().size(), 29u);
}

// Sets the three address variables together for one scope. std::nullopt removes a variable, while
// an empty string sets it to empty; the cases below expect both to lead to the same derived
// address.
struct EndpointEnv {
  ScopedEnv index, eleven, cadrix;
  EndpointEnv(std::optional<std::string> i, std::optional<std::string> e, std::optional<std::string> c)
      : index("INDEXTTS2_BASE_URL", i), eleven("ELEVENLABS_BASE_URL", e), cadrix("CADRIX_BASE_URL", c) {}
};

std::string base_of(const std::optional<tts::Endpoint>& e) { return e ? e->base_url : "<none>"; }

TEST(TtsProxy, EndpointsAndDerivedBases) {
  // The token lives in the shared cloud manager, not in the environment, so EndpointEnv does not
  // restore it; the test empties it itself near the end.
  tvl::providers::cloud_manager().set_token("tok");
  struct Case {
    std::optional<std::string> index, eleven, cadrix;
    std::string want_index, want_eleven, want_cadrix;
  };
  const std::vector<Case> cases = {
      {"https://h/api/indextts2/", std::nullopt, std::nullopt, "https://h/api/indextts2/", "https://h/api/elevenlabs",
       "https://h/api/cx"},
      {"https://h/api/indextts2//", "", "", "https://h/api/indextts2//", "https://h/api/elevenlabs", "https://h/api/cx"},
      {"https://h/api/IndexTTS2", std::nullopt, std::nullopt, "https://h/api/IndexTTS2", "<none>", "<none>"},
      {"https://h/indextts2/v1", std::nullopt, std::nullopt, "https://h/indextts2/v1", "<none>", "<none>"},
      {std::nullopt, std::nullopt, std::nullopt, "<none>", "<none>", "<none>"},
      {std::nullopt, "https://e/x/", std::nullopt, "<none>", "https://e/x/", "<none>"},
      {"https://h/indextts2", "https://e/", "https://c", "https://h/indextts2", "https://e/", "https://c"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts from the surrounding environment again.
    EndpointEnv env(c.index, c.eleven, c.cadrix);
    EXPECT_EQ(base_of(tts::indextts2_endpoint()), c.want_index);
    EXPECT_EQ(base_of(tts::elevenlabs_endpoint()), c.want_eleven);
    EXPECT_EQ(base_of(tts::cadrix_endpoint()), c.want_cadrix);
  }
  // Cadrix has no address of its own here, which shows that a derived endpoint carries the token
  // too.
  EndpointEnv env("https://h/indextts2", std::nullopt, std::nullopt);
  auto e = tts::cadrix_endpoint();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->headers.size(), 1u);
  EXPECT_EQ(e->headers[0].first, "Authorization");
  EXPECT_EQ(e->headers[0].second, "Bearer tok");
  tvl::providers::cloud_manager().set_token("");
  // Without a token the endpoint still exists but has no headers, so having an address does not
  // imply being logged in.
  EXPECT_TRUE(tts::indextts2_endpoint()->headers.empty());
  // All trailing slashes go before "/generate" is added, which is why an endpoint may keep them in
  // its address.
  EXPECT_EQ(tts::generate_url("https://h/x///"), "https://h/x/generate");
}

TEST(TtsProxy, UsagePayload) {
  // Both the video id and the run id must be non-empty, or the payload is empty. A numeric id
  // becomes text, 42 to "42". A duration of 0 is kept, but null and an empty name are dropped. The
  // stage is "tts" unless another is given, and unknown keys such as speaker vanish.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"usage_video_id": "v", "usage_run_id": "", "usage_segment_id": "s", "usage_stage": "tts",
          "usage_video_name": "n", "usage_video_duration_sec": 3})",
       "{}"},
      {R"({"usage_run_id": "r"})", "{}"},
      {R"({"usage_video_id": "v", "usage_run_id": "r"})",
       R"({"usage_video_id": "v", "usage_run_id": "r", "usage_stage": "tts"})"},
      {R"({"usage_video_duration_sec": 0, "usage_video_name": "", "usage_run_id": "r", "usage_video_id": 42})",
       R"({"usage_video_id": "42", "usage_run_id": "r", "usage_stage": "tts", "usage_video_duration_sec": 0})"},
      {R"({"usage_video_id": "v", "usage_run_id": "r", "usage_segment_id": "r:segment:1", "usage_stage": "asr",
          "usage_video_name": "片.mp4", "usage_video_duration_sec": 12.5, "speaker": "A"})",
       R"({"usage_video_id": "v", "usage_run_id": "r", "usage_segment_id": "r:segment:1", "usage_stage": "asr", "usage_video_name": "片.mp4", "usage_video_duration_sec": 12.5})"},
      {R"({"usage_video_id": "v", "usage_run_id": "r", "usage_video_duration_sec": null})",
       R"({"usage_video_id": "v", "usage_run_id": "r", "usage_stage": "tts"})"},
  };
  for (const auto& [kwargs, want] : cases) {
    // Comparing the dumped text also fixes the key order, which does not follow the input: the
    // fourth case gives the duration first and gets it back last.
    EXPECT_EQ(tvl::pyjson::dumps(tts::usage_request_payload(tvl::main::decode_usage_fields(tvl::pyjson::loads(kwargs)))), want) << kwargs;
  }
}

TEST(TtsProxy, QuotaMessage) {
  const std::string def = tts::DEFAULT_QUOTA_MESSAGE;
  // The message is the error text, or the default when that is empty or the detail is no JSON
  // object. Minutes are added whenever they are a number, so 0 still prints "约 0 分钟" while null
  // adds nothing. The last case is JSON cut off by the length limit, which falls back to the
  // default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error": "Quota used up", "code": "QUOTA_EXCEEDED"})", "Quota used up"},
      {R"({"error": "", "estimatedRemainingMinutes": 0})", def + "（剩余约 0 分钟）"},
      {R"({"error": "余额不足", "estimatedRemainingMinutes": 2.5})", "余额不足（剩余约 2.5 分钟）"},
      {R"({"error": "Out", "estimatedRemainingMinutes": null})", "Out"},
      {R"(["QUOTA_EXCEEDED"])", def},
      {"QUOTA_EXCEEDED not json", def},
      {R"({"error": "cut at the 500th charac)", def},
  };
  for (const auto& [detail, want] : cases) EXPECT_EQ(tts::parse_quota_message(detail), want) << detail;
}

}  // namespace
