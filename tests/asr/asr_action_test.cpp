// The asr action through the real executable in cloud mode, against
// loopback stand-ins for the cloud service, the object store (HTTPS, trusted
// through a test CA) and Deepgram, on tiny generated videos.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/pyjson.hpp"
#include "support/backend_runner.hpp"
#include "support/media.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

namespace {

using namespace tvl;
using tvl::test::make_reply;
using tvl::test::RecordedRequest;
using tvl::test::StubServer;
using tvl::test::StubServerOptions;
using tvl::test::TempDir;

// Compared as a whole string, code prefix and message alike, so changing one word of it in the
// program fails the two language cases of FailuresAreResults.
const char* kLanguageError = "ASR_SOURCE_LANGUAGE_INVALID: 未选择有效的源语言，请先选择原视频语言后再转录。";

// Cuts the result out of the program's standard output. Both markers are searched from the end, so
// an earlier pair in the log text is not taken. Without a usable pair the answer is a JSON string
// holding the whole output: it equals none of the expected results, and the failed comparison then
// prints what the program said.
Json result_of(const std::string& out) {
  const std::string start = "\n__JSON_START__\n";
  const std::size_t a = out.rfind(start);
  const std::size_t b = out.rfind("\n__JSON_END__\n");
  // An end marker ahead of the start marker is turned away too, because the unsigned length
  // computed below would wrap around to a huge number.
  if (a == std::string::npos || b == std::string::npos || b < a) return Json("no envelope: " + out);
  return pyjson::loads(out.substr(a + start.size(), b - a - start.size()));
}

struct Stand {
  StubServer cloud;
  StubServer oss{StubServerOptions{true}};
  StubServer deepgram;
  TempDir dir{"tvl_asr_action_"};
  std::string video = dir.file("talk.mp4");
  Json keys = Json::object();

  Stand() {
    // run() points SSL_CERT_FILE at this file. Without it the program has no reason to trust the
    // certificate of the HTTPS object store, and the upload would fail.
    fs::write_file_atomic(dir.file("ca.pem"), oss.certificate_pem());
    test::make_test_video(video, 1.0);
    keys["TVL_AUTH_SERVER"] = cloud.base_url();
    // A handler instead of a fixed reply: the table is serialized for each request, so keys added
    // after construction are still delivered.
    cloud.on("GET", "/auth/config/keys", [this](const RecordedRequest&) {
      return make_reply(200, pyjson::dumps(Json{{"success", true}, {"keys", keys}}), {}, "application/json");
    });
    Json d = {{"success", true},
              {"credentials", {{"accessKeyId", "STS.kid"}, {"accessKeySecret", "sts-secret"}, {"securityToken", "sts-token"}}},
              {"object_key", "asr/u1/clip.m4a"},
              {"bucket", "bkt"},
              {"endpoint", "127.0.0.1:" + std::to_string(oss.port())}};
    cloud.on("POST", "/auth/asr/upload/init", make_reply(200, pyjson::dumps(d), {}, "application/json"));
    oss.on("PUT", "/bkt/asr/u1/clip.m4a", make_reply(200, ""));
    oss.on("DELETE", "/bkt/asr/u1/clip.m4a", make_reply(204, ""));
  }

  // Starts the executable once with the fixed asr arguments, the optional session token and then
  // the caller's arguments. The output folder is the same for each call on one Stand, which is
  // what lets a second run find the files cached by the first.
  tvl::test::BackendResult run(std::vector<std::string> args, bool with_token = true) {
    tvl::test::BackendRequest request;
    request.args = {"--action", "asr", "--output", dir.file("out"), "--json"};
    if (with_token) {
      request.args.push_back("--token");
      request.args.push_back("session-token-1");
    }
    request.args.insert(request.args.end(), args.begin(), args.end());
    // The routing variables are listed here even where they are blank, because the loop below can
    // replace the value of a listed name but does not append new ones.
    request.env = {{"TVL_CLOUD_BASE_URL", cloud.base_url()},
                   {"TVL_RUNTIME_DIR", dir.file("runtime")},
                   {"HOME", dir.path()},
                   {"SSL_CERT_FILE", dir.file("ca.pem")},
                   {"TVL_AUTH_SERVER", ""},
                   {"DEEPGRAM_API_KEY", ""},
                   {"DEEPGRAM_ECS_URL", ""},
                   {"DEEPGRAM_PROXY_URL", ""}};
    // Overrides are matched by name. An entry of `extra_env` whose name is not in the list above
    // has no effect, so a new variable needs a line there first.
    for (const auto& [name, value] : extra_env) {
      for (auto& entry : request.env) {
        if (entry.first == name) entry.second = value;
      }
    }
    return tvl::test::run_backend(request);
  }
  // Environment values of a single test. They have to be set before run(), which merges them into
  // the request.
  std::vector<std::pair<std::string, std::string>> extra_env;

  // Counts the requests with exactly this method and path; each match adds the bool as 1. A count
  // of 0 therefore also results from a misspelt path.
  std::size_t count(const StubServer& s, const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : s.requests()) n += (r.method == method && r.path == path);
    return n;
  }
};

TEST(AsrAction, CloudEngineMainRoad) {
  Stand stand;
  stand.cloud.on("POST", "/auth/asr/sorvel/submit", make_reply(200, R"({"task_id": "task-1"})", {}, "application/json"));
  // The first poll answers RUNNING and later ones SUCCEEDED, so the program has to ask again
  // before it gets the utterances.
  int polls = 0;
  stand.cloud.on("GET", "/auth/asr/sorvel/status/task-1", [&](const RecordedRequest&) {
    return ++polls == 1 ? make_reply(200, R"({"status": "RUNNING"})")
                        : make_reply(200, R"({"status": "SUCCEEDED", "result": {"utterances": [
      {"text": "今天天气很好，我们去公园散步吧。然后回家吃饭。", "start_time": 0, "end_time": 5000, "additions": {"speaker": "03"}}]}})");
  });
  // The segment id is given here but does not appear in the expected submit body below, while the
  // other usage values do.
  const auto r = stand.run({"--input", stand.video, "--ori_lang", "Chinese (Mandarin, Mainland)", "--usage_video_id", "v",
                            "--usage_run_id", "r", "--usage_video_duration_sec", "12.5", "--usage_segment_id", "s"});
  // One utterance of 5.0 s becomes two cues, split after the first full stop. The first sentence
  // has 16 of the 23 characters, punctuation included, and 5.0 * 16 / 23 is 3.478, which ends the
  // first cue and starts the second. The speaker "03" arrives as the number 3.
  EXPECT_EQ(pyjson::dumps(result_of(r.out)),
            R"([{"start": 0.0, "end": 3.478, "text": "今天天气很好，我们去公园散步吧。", "speaker": 3}, )"
            R"({"start": 3.478, "end": 5.0, "text": "然后回家吃饭。", "speaker": 3}])")
      << r.out;
  EXPECT_NE(r.out.find("🎩 Extracting M4A audio for ASR...\n"), std::string::npos);
  EXPECT_NE(r.out.find("🤖 Dispatching ASR to engine: sorvel (language: Chinese (Mandarin, Mainland))\n"), std::string::npos);
  ASSERT_EQ(stand.count(stand.cloud, "POST", "/auth/asr/sorvel/submit"), 1u);
  // The body is compared as text, so the order of the fields counts as well. The duration given as
  // the argument "12.5" has to arrive as a number, without quotes.
  for (const auto& q : stand.cloud.requests()) {
    if (q.path == "/auth/asr/sorvel/submit") {
      EXPECT_EQ(q.body,
                R"({"object_key": "asr/u1/clip.m4a", "format": "m4a", "diarize": true, "usage_video_id": "v", )"
                R"("usage_run_id": "r", "usage_stage": "asr", "usage_video_duration_sec": 12.5})");
    }
  }
  EXPECT_EQ(stand.count(stand.cloud, "GET", "/auth/asr/sorvel/status/task-1"), 2u);
  EXPECT_EQ(stand.count(stand.oss, "PUT", "/bkt/asr/u1/clip.m4a"), 1u);
  // The temporary storage credentials come from the upload reply and belong in requests to the
  // object store; printing them would expose them to whoever reads the output.
  EXPECT_EQ(r.out.find("sts-secret"), std::string::npos);
  EXPECT_EQ(r.out.find("sts-token"), std::string::npos);
  // The extraction is cached in the output folder.
  EXPECT_TRUE(tvl::test::has_file_with_suffix(stand.dir.file("out/.cache"), ".m4a"));
}

TEST(AsrAction, GatewayWithABusyRetry) {
  Stand stand;
  stand.keys["DEEPGRAM_API_KEY"] = "dg-key";
  stand.keys["DEEPGRAM_ECS_URL"] = stand.cloud.url("/dg/listen");
  int calls = 0;
  // The busy reply is given once. The utterance of the second reply is preferred to the plain
  // transcript: its outer spaces are trimmed and the two inner ones stay.
  stand.cloud.on("POST", "/dg/listen", [&](const RecordedRequest&) {
    return ++calls == 1 ? make_reply(429, R"({"code": "ASR_BUSY", "retry_after_ms": 10})")
                        : make_reply(200, R"({"results": {"channels": [{"alternatives": [{"transcript": "hello there"}]}],
                                     "utterances": [{"transcript": " hello  there ", "start": 0.5, "end": 1.25}]}})");
  });
  const auto r = stand.run({"--input", stand.video, "--ori_lang", "English", "--keywords", "alpha,beta"});
  EXPECT_EQ(pyjson::dumps(result_of(r.out)), R"([{"start": 0.5, "end": 1.25, "text": "hello  there", "speaker": null}])") << r.out;
  // Only the start of the number is checked, since the length of the wait depends on a random draw
  // in the real program.
  EXPECT_NE(r.out.find("[ASR_RETRY] ASR_BUSY，0."), std::string::npos);
  EXPECT_NE(r.out.find("s 后自动重试 (1/3)；复用已上传音频。\n"), std::string::npos);
  // Both attempts have to carry the same request id, so that the service can recognize the second
  // as a repeat of the first. The audio is likewise uploaded once for the two attempts and deleted
  // once at the end.
  std::vector<std::string> ids;
  for (const auto& q : stand.cloud.requests()) {
    if (q.path == "/dg/listen") ids.push_back(q.header("X-TVL-Request-Id"));
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[0].size(), 32u);
  EXPECT_EQ(stand.count(stand.oss, "PUT", "/bkt/asr/u1/clip.m4a"), 1u);
  EXPECT_EQ(stand.count(stand.oss, "DELETE", "/bkt/asr/u1/clip.m4a"), 1u);
}

TEST(AsrAction, DirectRouteWithChineseReusesTheExtraction) {
  Stand stand;
  // These two values and the missing token select the direct route. The same language went to the
  // other engine in CloudEngineMainRoad, so `--asr deepgram` is needed to choose this one.
  stand.extra_env = {{"DEEPGRAM_API_KEY", "dg-key"}, {"DEEPGRAM_PROXY_URL", stand.deepgram.base_url()}};
  stand.deepgram.on("POST", "/v1/listen", make_reply(200, R"({"results": {"channels": [{"alternatives": [{"paragraphs":
    {"paragraphs": [{"sentences": [{"text": "你好 世界", "start": 0.08, "end": 1.2}]}]}}]}]}})", {}, "application/json"));
  const std::vector<std::string> args = {"--input", stand.video, "--ori_lang", "Chinese (Mandarin, Mainland)", "--asr", "deepgram"};
  const auto first = stand.run(args, false);
  // The space inside "你好 世界" is dropped because the language is Chinese.
  EXPECT_EQ(pyjson::dumps(result_of(first.out)), R"([{"start": 0.08, "end": 1.2, "text": "你好世界", "speaker": null}])")
      << first.out;
  EXPECT_NE(first.out.find("🎩 Extracting M4A audio for ASR..."), std::string::npos);
  EXPECT_NE(first.out.find("🤖 Dispatching ASR to engine: deepgram (language: Chinese (Mandarin, Mainland))"), std::string::npos);
  const auto second = stand.run(args, false);
  // The second run has to give the same result without the extraction message, and the two request
  // bodies have to be identical, which shows that the cached audio was sent.
  EXPECT_EQ(result_of(second.out), result_of(first.out));
  EXPECT_EQ(second.out.find("🎩 Extracting"), std::string::npos) << second.out;
  ASSERT_EQ(stand.deepgram.request_count(), 2u);
  EXPECT_EQ(stand.deepgram.requests()[0].body, stand.deepgram.requests()[1].body);
  // Not even the key table is fetched on this route.
  EXPECT_EQ(stand.cloud.request_count(), 0u);
}

// What the cloud receives of a video is ffmpeg's AAC encode at 128 kbit/s
// of its audio track, byte for byte, also when the track is AAC already (in
// the very form the encode makes): never a copy of the source's own stream.
TEST(AsrAction, TheUploadIsTheAacEncodeOfTheSourcesAudio) {
  for (const auto& c : test::AAC_FORMS) {
    // Each form gets its own Stand. With a shared one the output folder could offer audio cached
    // from the form before, and the upload count would add up.
    Stand stand;
    test::make_aac_video(stand.video, 2.0, c);
    stand.keys["DEEPGRAM_API_KEY"] = "dg-key";
    stand.keys["DEEPGRAM_ECS_URL"] = stand.cloud.url("/dg/listen");
    stand.cloud.on("POST", "/dg/listen", make_reply(200, R"({"results": {"channels": [{"alternatives": [{"transcript": "hi"}]}]}})"));
    const auto r = stand.run({"--input", stand.video, "--ori_lang", "English"});
    // The reply has a bare transcript without times, so the cue has integer zeros and no speaker
    // field. Comparing the dumped text tells 0 from 0.0.
    EXPECT_EQ(pyjson::dumps(result_of(r.out)), R"([{"start": 0, "end": 0, "text": "hi"}])") << c.name << r.out;
    std::vector<std::string> uploads;
    for (const auto& q : stand.oss.requests()) {
      if (q.method == "PUT") uploads.push_back(q.body);
    }
    ASSERT_EQ(uploads.size(), 1u) << c.name;
    EXPECT_EQ(uploads[0], test::m4a_audio_of(stand.video, {"-c:a", "aac", "-b:a", "128k"})) << c.name;
    // Guards the check above: if copying the stream gave the same bytes as encoding it, equality
    // with the encode would prove nothing.
    EXPECT_NE(uploads[0], test::m4a_audio_of(stand.video, {"-c:a", "copy"})) << c.name;
  }
}

// Recognition on separated vocals runs the program's own separation; with no
// verified model at hand it fails, and recognition goes on with the original
// audio.
TEST(AsrAction, SeparatedVocalsUseTheProgramsSeparation) {
  Stand stand;
  stand.extra_env = {{"DEEPGRAM_API_KEY", "dg-key"}, {"DEEPGRAM_PROXY_URL", stand.deepgram.base_url()}};
  stand.deepgram.on("POST", "/v1/listen", make_reply(200, R"({"results": {"channels": [{"alternatives": [{"paragraphs":
    {"paragraphs": [{"sentences": [{"text": "hello", "start": 0.1, "end": 0.9}]}]}}]}]}})", {}, "application/json"));
  const auto r = stand.run({"--input", stand.video, "--ori_lang", "English", "--asr", "deepgram",
                            "--vocal_separation", "True", "--vocal_sep_gpu", "False"},
                           false);
  EXPECT_EQ(pyjson::dumps(result_of(r.out)), R"([{"start": 0.1, "end": 0.9, "text": "hello", "speaker": null}])") << r.out;
  // The reason follows the colon and is left open, but the next check rules out one reason: that
  // the feature is absent from the build.
  EXPECT_NE(r.out.find("⚠️ 人声分离失败，使用原始音频继续: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not part of this build"), std::string::npos) << r.out;
  EXPECT_EQ(stand.deepgram.request_count(), 1u);
}

TEST(AsrAction, FailuresAreResults) {
  Stand stand;
  const std::string silent = stand.dir.file("silent.mp4");
  // The last argument leaves out the audio track.
  test::make_test_video(silent, 1.0, 30, 320, 240, false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool token;
    std::string error;
  };
  // The two language cases come first on purpose. The cases share one Stand, and the check that no
  // cache folder exists would fail if an earlier case had already created it.
  const Case cases[] = {
      {"no language", {"--input", stand.video}, true, kLanguageError},
      {"language in other case", {"--input", stand.video, "--ori_lang", "english"}, true, kLanguageError},
      {"video without audio", {"--input", silent, "--ori_lang", "English"}, false,
       "视频文件没有音频轨道，无法进行语音识别。请确认所选视频包含音频轨道后重试。"},
      {"no token for the cloud engine", {"--input", stand.video, "--ori_lang", "Chinese (Traditional, Taiwan)"}, false,
       "auth_token is required for Sorvel ASR."},
      {"missing input", {"--input", stand.dir.file("nope.mp4"), "--ori_lang", "English"}, false,
       "[Errno 2] No such file or directory: '" + stand.dir.file("nope.mp4") + "'"},
  };
  for (const auto& c : cases) {
    const auto r = stand.run(c.args, c.token);
    EXPECT_EQ(pyjson::dumps(result_of(r.out)), pyjson::dumps(Json{{"success", false}, {"error", c.error}})) << c.name << r.out;
    // A wrong language has to be refused before any audio is extracted. The match is exact, so
    // "english" is refused where "English" is accepted.
    if (c.error == kLanguageError) {
      EXPECT_FALSE(fs::stat(stand.dir.file("out/.cache"))) << c.name;
    }
  }
}

// Runs the recognition of the stand's video with `args` once `script` has
// set the stand-ins up.
tvl::test::BackendResult run_scripted(Stand& stand, const std::function<void(Stand&)>& script,
                                      const std::vector<std::string>& args, bool token) {
  // The script runs first because run() reads the environment overrides it may set. It takes the
  // stand as an argument since the case tables are built before a Stand, and thus its ports,
  // exists.
  script(stand);
  std::vector<std::string> all = {"--input", stand.video};
  all.insert(all.end(), args.begin(), args.end());
  return stand.run(all, token);
}

// A failure reply's text reaches the result as the server wrote it, line
// breaks included; only the log line is kept on one line.
TEST(AsrAction, ServerTextReachesTheResultWhole) {
  struct Case {
    const char* name;
    std::function<void(Stand&)> script;
    std::vector<std::string> args;
    bool token;
    std::string error;
    // In the log each line break character becomes one space: "boom\r\nat" turns into "boom  at"
    // with two spaces, "request\nno" into one with a single space. The first case checks just the
    // part before its break.
    std::string log_line;
  };
  const Case cases[] = {
      {"engine task failed",
       [](Stand& s) {
         s.cloud.on("POST", "/auth/asr/sorvel/submit", make_reply(200, R"({"task_id": "t1"})", {}, "application/json"));
         s.cloud.on("GET", "/auth/asr/sorvel/status/t1",
                    make_reply(200, R"({"status": "FAILED", "error": "bad audio\nat 0:01"})", {}, "application/json"));
       },
       {"--ori_lang", "Chinese (Mandarin, Mainland)"}, true, "SorvelASR task failed: bad audio\nat 0:01",
       "Error: RuntimeError: SorvelASR task failed: bad audio"},
      {"gateway error",
       [](Stand& s) {
         s.keys["DEEPGRAM_API_KEY"] = "dg-key";
         s.keys["DEEPGRAM_ECS_URL"] = s.cloud.url("/dg/listen");
         s.cloud.on("POST", "/dg/listen", make_reply(500, "boom\r\nat gateway"));
       },
       {"--ori_lang", "English"}, true, "Deepgram ECS Error: 500 boom\r\nat gateway",
       "❌ Deepgram Exception: Deepgram ECS Error: 500 boom  at gateway\n"},
      {"direct error",
       [](Stand& s) {
         s.extra_env = {{"DEEPGRAM_API_KEY", "dg-key"}, {"DEEPGRAM_PROXY_URL", s.deepgram.base_url()}};
         s.deepgram.on("POST", "/v1/listen", make_reply(400, "bad request\nno audio"));
       },
       {"--ori_lang", "English", "--asr", "deepgram"}, false, "Deepgram API Error: 400 bad request\nno audio",
       "❌ Deepgram Exception: Deepgram API Error: 400 bad request no audio\n"},
  };
  for (const auto& c : cases) {
    Stand stand;
    const auto r = run_scripted(stand, c.script, c.args, c.token);
    EXPECT_EQ(pyjson::dumps(result_of(r.out)), pyjson::dumps(Json{{"success", false}, {"error", c.error}})) << c.name << r.out;
    EXPECT_NE(r.out.find(c.log_line), std::string::npos) << c.name << r.out;
  }
}

// A failure reply that echoes the session token or an API key (from the
// synced key table or from the environment) shows "[REDACTED]" in their
// place in the result, on standard output and in the log.
TEST(AsrAction, EchoedCredentialsAreRedacted) {
  struct Case {
    const char* name;
    std::function<void(Stand&)> script;
    std::vector<std::string> args;
    bool token;
    std::string error;
    // Strings that must not appear in either output stream or in the log, including partial and
    // escaped forms of a secret.
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"gateway echoes the token and the synced key",
       [](Stand& s) {
         s.keys["DEEPGRAM_API_KEY"] = "dg-synced-key-41";
         s.keys["DEEPGRAM_ECS_URL"] = s.cloud.url("/dg/listen");
         s.cloud.on("POST", "/dg/listen", make_reply(403, R"({"auth": "Bearer session-token-1", "key": "dg-synced-key-41"})"));
       },
       {"--ori_lang", "English"}, true, R"(Deepgram ECS Error: 403 {"auth": "Bearer [REDACTED]", "key": "[REDACTED]"})",
       {"session-token-1", "dg-synced-key-41"}},
      {"the error's cut to 500 characters falls inside the echoed token",
       [](Stand& s) {
         s.keys["DEEPGRAM_API_KEY"] = "dg-synced-key-41";
         s.keys["DEEPGRAM_ECS_URL"] = s.cloud.url("/dg/listen");
         // 483 letters and "Bearer " make 490 characters, so a cut at 500 made before redaction
         // would leave "session-to", which no longer matches the whole token. Redacting first
         // gives 483 + 17 = 500 characters, and the text fits exactly. "Bearer sess" in the
         // secrets catches such a remainder.
         s.cloud.on("POST", "/dg/listen", make_reply(500, std::string(483, 'x') + "Bearer session-token-1"));
       },
       {"--ori_lang", "English"}, true, "Deepgram ECS Error: 500 " + std::string(483, 'x') + "Bearer [REDACTED]",
       {"session-token-1", "Bearer sess"}},
      {"direct route echoes the key of the environment",
       [](Stand& s) {
         // The quotes in the key give it a second spelling once it is written inside a JSON
         // string, with a backslash before each quote. Both spellings are looked for.
         s.extra_env = {{"DEEPGRAM_API_KEY", "dg-env-key-\"42\""}, {"DEEPGRAM_PROXY_URL", s.deepgram.base_url()}};
         s.deepgram.on("POST", "/v1/listen", make_reply(401, "invalid key dg-env-key-\"42\""));
       },
       {"--ori_lang", "English", "--asr", "deepgram"}, false, "Deepgram API Error: 401 invalid key [REDACTED]",
       {"dg-env-key-\"42\"", "dg-env-key-\\\"42\\\""}},
  };
  for (const auto& c : cases) {
    Stand stand;
    const auto r = run_scripted(stand, c.script, c.args, c.token);
    EXPECT_EQ(pyjson::dumps(result_of(r.out)), pyjson::dumps(Json{{"success", false}, {"error", c.error}})) << c.name << r.out;
    EXPECT_NE(r.out.find("❌ Deepgram Exception: " + c.error + "\n"), std::string::npos) << c.name << r.out;
    const std::string log = fs::read_file(stand.dir.file("runtime/logs/backend.log"));
    // Shows that the failure text did reach the log; otherwise the searches for secrets below
    // would pass on a log that never had them.
    EXPECT_NE(log.find("[REDACTED]"), std::string::npos) << c.name;
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << c.name << ": " << secret;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << c.name << ": " << secret;
      EXPECT_EQ(log.find(secret), std::string::npos) << c.name << ": " << secret;
    }
  }
}


// A key of a few letters is no secret to hunt for: the protocol's markers
// and the result stay as they are.
TEST(AsrAction, ShortKeysLeaveTheProtocolAlone) {
  Stand stand;
  // The key equals both the recognized word and a part of the markers. Replacing it would break
  // "__JSON_START__", and result_of would find no envelope.
  stand.extra_env = {{"DEEPGRAM_API_KEY", "JSON"}, {"DEEPGRAM_PROXY_URL", stand.deepgram.base_url()}};
  stand.deepgram.on("POST", "/v1/listen", make_reply(200, R"({"results": {"channels": [{"alternatives": [{"paragraphs":
    {"paragraphs": [{"sentences": [{"text": "JSON", "start": 0.1, "end": 0.9}]}]}}]}]}})", {}, "application/json"));
  const auto r = stand.run({"--input", stand.video, "--ori_lang", "English", "--asr", "deepgram"}, false);
  EXPECT_NE(r.out.find("\n__JSON_START__\n"), std::string::npos) << r.out;
  EXPECT_EQ(pyjson::dumps(result_of(r.out)), R"([{"start": 0.1, "end": 0.9, "text": "JSON", "speaker": null}])") << r.out;
}

}  // namespace
