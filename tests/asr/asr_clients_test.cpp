// The recognition clients in process, against stand-ins for the cloud
// service, the object store (HTTPS with a test CA) and Deepgram; waits and
// random draws are replaced so that nothing sleeps.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr/cloud_service.hpp"
#include "asr/deepgram_client.hpp"
#include "asr/engine.hpp"
#include "asr/private_upload.hpp"
#include "asr/sorvel_client.hpp"
#include "providers/cloud_manager.hpp"
#include "platform/fs.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

namespace {

using namespace tvl;
using tvl::test::make_reply;
using tvl::test::RecordedRequest;
using tvl::test::ScopedEnv;
using tvl::test::StubServer;
using tvl::test::StubServerOptions;
using tvl::test::TempDir;

// The file name is a UUID in upper case. The gateway test expects the same UUID in lower case as
// its request id.
const char* kKey = "asr/u1/3F2504E0-4F89-11D3-9A0C-0305E82C3301.wav";

// Builds the upload reply. The endpoint carries a scheme and two trailing slashes although the
// store speaks HTTPS, so the client has to reduce it to host and port before it can connect.
std::string descriptor(int oss_port, const std::string& key = kKey, bool success = true) {
  Json d = Json::object();
  d["success"] = success;
  d["credentials"] = {{"accessKeyId", "STS.kid"}, {"accessKeySecret", "sts-secret"}, {"securityToken", "sts-token"}};
  d["object_key"] = key;
  d["bucket"] = "bkt";
  d["endpoint"] = "http://127.0.0.1:" + std::to_string(oss_port) + "//";
  return pyjson::dumps(d);
}

class AsrClients : public ::testing::Test {
 public:
  StubServer cloud;
  StubServer oss{StubServerOptions{true}};
  StubServer deepgram;
  TempDir dir{"tvl_asr_clients_"};
  std::vector<double> sleeps;
  // The extra slashes test that the base address is trimmed: the failure cases expect URLs with a
  // single slash after the host.
  ScopedEnv auth{"TVL_AUTH_SERVER", (cloud.base_url() + "//").c_str()};
  ScopedEnv home{"HOME", dir.path().c_str()};
  // The path is set here before the file exists; SetUp writes the certificate before a client
  // makes its first connection.
  ScopedEnv ca{"SSL_CERT_FILE", dir.file("ca.pem").c_str()};
  ScopedEnv api_key{"DEEPGRAM_API_KEY", "dg-key"};
  ScopedEnv ecs{"DEEPGRAM_ECS_URL", (cloud.url("/dg/listen") + "/").c_str()};
  ScopedEnv proxy{"DEEPGRAM_PROXY_URL", nullptr};
  std::string audio = dir.file("talk.wav");

  // Also called by SorvelFailures between its cases, so it has to stay repeatable: it rewrites the
  // files, sets the token and puts the default upload routes back.
  void SetUp() override {
    fs::write_file_atomic(dir.file("ca.pem"), oss.certificate_pem());
    // 3000 bytes lie above the 1024 that the direct route demands and are few enough for the
    // upload to go out as a single PUT.
    std::string bytes(3000, 'a');
    fs::write_file_atomic(audio, bytes);
    tvl::providers::cloud_manager().set_token("T");
    cloud.on("POST", "/auth/asr/upload/init", make_reply(200, descriptor(oss.port()), {}, "application/json"));
    oss.on("PUT", std::string("/bkt/") + kKey, make_reply(200, ""));
    oss.on("DELETE", std::string("/bkt/") + kKey, make_reply(204, ""));
  }
  // The cloud manager is shared by the whole process, so a token left in it would steer later
  // tests to the gateway.
  void TearDown() override { tvl::providers::cloud_manager().set_token(""); }

  // Waits are recorded, not slept; every draw is the lower bound.
  asr::RecognitionClock clock() {
    // The wait function stores into the fixture through `this`, so an engine built with this clock
    // must not outlive the test.
    return asr::RecognitionClock{[this](double s) { sleeps.push_back(s); }, [](double a, double) { return a; }};
  }

  // The Sorvel engine of a config with the token, the diarize choice and the
  // usage context.
  Json run_sorvel(const std::string& path, bool diarize, const std::optional<std::string>& token,
                  const asr::UsageContext& usage = {}) {
    asr::EngineConfig config;
    config.vendor = asr::Vendor::Sorvel;
    config.features.diarize = diarize;
    config.clock = clock();
    // The token comes from the argument, not from the cloud manager. That is why the "no token"
    // case can fail although SetUp has stored "T" in the manager.
    config.token = token;
    config.usage = usage;
    return asr::make_engine(config)->transcribe(path);
  }

  // The Deepgram engine that the cloud configuration gives (gateway when a
  // session token is held, else direct).
  Json run_deepgram(const std::string& path, const std::string& language, const asr::DeepgramFeatures& features = {},
                    const asr::UsageContext& usage = {}) {
    asr::RecognitionRequest request;
    request.engine = "deepgram";
    request.features = features;
    request.usage = usage;
    asr::EngineConfig config = asr::cloud_engine_config(request, language);
    // The clock has to be replaced before the engine is made, or the retries would really wait and
    // draw random numbers.
    config.clock = clock();
    return asr::make_engine(config)->transcribe(path);
  }

  // Selects by the decoded path, in order of arrival. The raw form with its percent escapes is in
  // `target`.
  std::vector<RecordedRequest> cloud_requests(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : cloud.requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  // Counts by method alone, whatever the path, so the parts of a multipart upload count as PUTs
  // too.
  std::size_t oss_count(const std::string& method) const {
    std::size_t n = 0;
    for (auto& r : oss.requests()) n += r.method == method;
    return n;
  }
};

const char* kUtterances = R"({"status": "SUCCEEDED", "result": {"utterances": [
  {"text": "今天天气很好，我们去公园散步吧。然后回家吃饭。", "start_time": 0, "end_time": 5000, "additions": {"speaker": "1"}}]}})";

TEST_F(AsrClients, SorvelMainRoad) {
  // The task id holds a slash and a space to test the escaping: the route below is matched on the
  // decoded path, while the request line has to contain "t%2F1%20x".
  cloud.on("POST", "/auth/asr/sorvel/submit", make_reply(200, R"({"task_id": "t/1 x"})", {}, "application/json"));
  int polls = 0;
  cloud.on("GET", "/auth/asr/sorvel/status/t/1 x", [&](const RecordedRequest&) {
    return ++polls == 1 ? make_reply(200, R"({"status": "RUNNING"})") : make_reply(200, kUtterances);
  });
  Json cues;
  const auto out = tvl::test::capture_output([&] {
    // The duration is left empty, and the submit body expected below has no field for it.
    cues = run_sorvel(audio, false, std::string("T"),
                    asr::UsageContext{"v", "r", "asr", std::nullopt, nullptr});
  });
  // The split point is the first sentence's share of the characters: 16 of 23, and 5.0 * 16 / 23
  // gives 3.478. The speaker "1" becomes a number although diarization is off.
  EXPECT_EQ(pyjson::dumps(cues),
            R"([{"start": 0.0, "end": 3.478, "text": "今天天气很好，我们去公园散步吧。", "speaker": 1}, )"
            R"({"start": 3.478, "end": 5.0, "text": "然后回家吃饭。", "speaker": 1}])");
  const auto init = cloud_requests("POST", "/auth/asr/upload/init");
  ASSERT_EQ(init.size(), 1u);
  const Json init_body = pyjson::loads(init[0].body);
  // Collects the field names in the order they were sent, since the comparison below fixes the
  // order as well as the set.
  std::vector<std::string> keys;
  for (auto it = init_body.begin(); it != init_body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file_name", "content_type", "size", "purpose", "request_id"}));
  EXPECT_EQ(init_body["file_name"], "talk.wav");
  EXPECT_EQ(init_body["content_type"], "audio/wav");
  EXPECT_EQ(init_body["size"], 3000);
  EXPECT_EQ(init_body["purpose"], "sorvel");
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(init_body["request_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(init[0].header("Authorization"), "Bearer T");
  ASSERT_EQ(oss_count("PUT"), 1u);
  EXPECT_EQ(oss.requests()[0].header("x-oss-security-token"), "sts-token");
  EXPECT_EQ(oss.requests()[0].header("Content-Type"), "audio/wav");
  const auto submit = cloud_requests("POST", "/auth/asr/sorvel/submit");
  ASSERT_EQ(submit.size(), 1u);
  EXPECT_EQ(submit[0].body,
            R"({"object_key": "asr/u1/3F2504E0-4F89-11D3-9A0C-0305E82C3301.wav", "format": "wav", "diarize": false, )"
            R"("usage_video_id": "v", "usage_run_id": "r", "usage_stage": "asr"})");
  const auto status = cloud_requests("GET", "/auth/asr/sorvel/status/t/1 x");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].target, "/auth/asr/sorvel/status/t%2F1%20x");
  // One wait for each of the two polls, including the one that finds the task finished.
  EXPECT_EQ(sleeps, (std::vector<double>{4.0, 4.0}));
  EXPECT_EQ(out.out,
            "⬆️ SorvelASR: Uploading audio to private OSS...\n✅ SorvelASR: Private OSS upload done.\n"
            "🚀 SorvelASR: Submitting task via TVL cloud (diarize=False)...\n⌛ SorvelASR: Task t/1 x submitted, polling...\n"
            "⌛ SorvelASR: RUNNING...\n⌛ SorvelASR: SUCCEEDED...\n✅ SorvelASR: 1 utterances → 2 cues after re-segmentation.\n");
  // Sorvel uploads are not kept for deletion.
  EXPECT_FALSE(asr::private_upload_registered(kKey));
  // The object is left in the store on this route, unlike the Deepgram gateway route, which
  // deletes it after use.
  EXPECT_EQ(oss_count("DELETE"), 0u);
}

TEST_F(AsrClients, SorvelFailures) {
  struct Case {
    const char* name;
    // Receives the fixture, because the replies may need its ports. It runs after SetUp and so can
    // replace a default route.
    std::function<void(AsrClients&)> script;
    std::optional<std::string> token;
    std::string error;
  };
  // Taken without the extra slashes of the environment value, as the expected error texts show the
  // trimmed address.
  const std::string base = cloud.base_url();
  const std::vector<Case> cases = {
      {"no token", [](AsrClients&) {}, std::string(""), "auth_token is required for Sorvel ASR."},
      {"engine FAILED",
       [](AsrClients& t) {
         // The task id is a number here and has to turn up as "7" in the status path. The line
         // break in the error stays in the exception text.
         t.cloud.on("POST", "/auth/asr/sorvel/submit", make_reply(200, R"({"task_id": 7})"));
         t.cloud.on("GET", "/auth/asr/sorvel/status/7", make_reply(200, R"({"status": "FAILED", "error": "bad\naudio"})"));
       },
       std::string("T"), "SorvelASR task failed: bad\naudio"},
      {"FAILED without error",
       [](AsrClients& t) {
         // A missing error field gives an empty reason after the colon, not a failure of its own.
         t.cloud.on("POST", "/auth/asr/sorvel/submit", make_reply(200, R"({"task_id": 7})"));
         t.cloud.on("GET", "/auth/asr/sorvel/status/7", make_reply(200, R"({"status": "FAILED"})"));
       },
       std::string("T"), "SorvelASR task failed: "},
      {"no task id",
       [](AsrClients& t) { t.cloud.on("POST", "/auth/asr/sorvel/submit", make_reply(200, R"({"task_id": 0, "msg": "x"})")); },
       std::string("T"), R"(SorvelASR: no task_id in response: {"task_id": 0, "msg": "x"})"},
      {"status 500",
       [](AsrClients& t) {
         // An HTTP error of the status request ends the run at once; it is not treated as one more
         // unfinished poll.
         t.cloud.on("POST", "/auth/asr/sorvel/submit", make_reply(200, R"({"task_id": "a"})"));
         t.cloud.on("GET", "/auth/asr/sorvel/status/a", make_reply(500, "boom"));
       },
       std::string("T"), "500 Server Error: Internal Server Error for url: " + base + "/auth/asr/sorvel/status/a"},
      {"bad descriptor",
       [](AsrClients& t) {
         // A key with ".." in it makes the whole descriptor invalid, before anything is sent to
         // the store.
         t.cloud.on("POST", "/auth/asr/upload/init", make_reply(200, descriptor(t.oss.port(), "asr/../x.wav")));
       },
       std::string("T"), "Private ASR upload descriptor is invalid"},
      {"init refused",
       [](AsrClients& t) {
         // The credentials are masked before the reply is cut to 300 characters. The masked text
         // up to the opening quote of `msg` has 49 characters, which leaves room for 300 - 49 =
         // 251 of the 400 letters.
         t.cloud.on("POST", "/auth/asr/upload/init",
                    make_reply(200, R"({"success": false, "credentials": {"accessKeySecret": "sts-secret"}, "msg": ")" +
                                        std::string(400, 'm') + "\"}"));
       },
       std::string("T"),
       R"(Private ASR upload init failed: {"success": false, "credentials": "***", "msg": ")" + std::string(300 - 49, 'm')},
      {"init forbidden", [](AsrClients& t) { t.cloud.on("POST", "/auth/asr/upload/init", make_reply(403, "no")); },
       std::string("T"), "403 Client Error: Forbidden for url: " + base + "/auth/asr/upload/init"},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    oss.clear_requests();
    // Puts back the upload route that an earlier case may have replaced. The script has to come
    // after it, or its own route would be overwritten.
    SetUp();
    c.script(*this);
    std::string error;
    // error_of sits inside capture_output, so the exception is turned into text before it could
    // leave the capture.
    tvl::test::capture_output([&] { error = tvl::test::error_of([&] { run_sorvel(audio, true, c.token); }); });
    EXPECT_EQ(error, c.error) << c.name;
    // An empty token is noticed before any request, the upload included.
    if (c.name == std::string("no token")) {
      EXPECT_EQ(cloud.request_count(), 0u);
    }
    // Both cases fail on the upload reply, so no audio may have reached the store.
    if (c.name == std::string("bad descriptor") || c.name == std::string("init refused")) {
      EXPECT_EQ(oss.request_count(), 0u) << c.name;
    }
  }
}

TEST_F(AsrClients, SorvelPollingGivesUpAfter240Polls) {
  cloud.on("POST", "/auth/asr/sorvel/submit", make_reply(200, R"({"task_id": "a"})"));
  // The status is compared with its case: "succeeded" is not SUCCEEDED, so the task counts as
  // unfinished until the polls run out. With waits of 4.0 s that would be 240 * 4 = 960 s, which
  // the recording clock avoids.
  cloud.on("GET", "/auth/asr/sorvel/status/a", make_reply(200, R"({"status": "succeeded"})"));
  std::string error;
  tvl::test::capture_output([&] { error = tvl::test::error_of([&] { run_sorvel(audio, true, std::string("T")); }); });
  EXPECT_EQ(error, "SorvelASR polling timed out");
  EXPECT_EQ(sleeps.size(), 240u);
  EXPECT_EQ(cloud_requests("GET", "/auth/asr/sorvel/status/a").size(), 240u);
}

TEST(SorvelFormat, ExtensionOrM4a) {
  // The extension is lowered. A name without one, or with nothing after its dot, gives "m4a", and
  // a dot in a folder name as in "/a.d/talk" does not count as an extension.
  EXPECT_EQ(asr::sorvel_audio_format("/a/b/talk.WAV"), "wav");
  EXPECT_EQ(asr::sorvel_audio_format("/a/b/talk"), "m4a");
  EXPECT_EQ(asr::sorvel_audio_format("/a/b/talk."), "m4a");
  EXPECT_EQ(asr::sorvel_audio_format("/a.d/talk"), "m4a");
}

// ---- multipart through the private upload ----

struct MultipartScript {
  int initiate_status = 200;
  std::string initiate_body = "<InitiateMultipartUploadResult><UploadId>U</UploadId></InitiateMultipartUploadResult>";
};

// Follows a large file through the four outcomes of starting a multipart upload. Only the "denied"
// case falls back to a single PUT. In the third case the word appears in lower case in the
// message, with another code, and that is a plain error like the missing bucket.
TEST_F(AsrClients, MultipartAllowedDeniedAndMissingBucket) {
  const std::string big = dir.file("big.m4a");
  // Large enough for the multipart path; the 3000-byte file of the fixture goes out in one PUT.
  fs::write_file_atomic(big, std::string(5 * 1024 * 1024, 'b'));
  struct Case {
    const char* name;
    int initiate_status;
    const char* initiate_body;
    std::string error;   // "" for success
    std::size_t single_puts;
    // Counted before the test's own cleanup call, so these are the deletions that the upload makes
    // itself: one after a failure, none after a success, where the object is still needed.
    std::size_t deletes;
  };
  const Case cases[] = {
      {"allowed", 200, "<InitiateMultipartUploadResult><UploadId>U</UploadId></InitiateMultipartUploadResult>", "", 0, 0},
      {"denied", 403, "<Error><Code>AccessDenied</Code><Message>denied by policy</Message></Error>", "", 1, 0},
      {"denied in lower case", 403, "<Error><Code>Forbidden</Code><Message>accessdenied</Message></Error>",
       "OSS error: status 403, code Forbidden, message: accessdenied", 0, 1},
      {"no such bucket", 404, "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist.</Message></Error>",
       "OSS error: status 404, code NoSuchBucket, message: The specified bucket does not exist.", 0, 1},
  };
  for (const auto& c : cases) {
    oss.clear_requests();
    const std::string path = std::string("/bkt/") + kKey;
    oss.on("POST", path, [&](const RecordedRequest& r) {
      // Starting and completing a multipart upload are both POSTs to the same path; the "?uploads"
      // query marks the start.
      if (r.target.find("?uploads") != std::string::npos) return make_reply(c.initiate_status, c.initiate_body);
      return make_reply(200, "<CompleteMultipartUploadResult/>");
    });
    oss.on("PUT", path, [](const RecordedRequest& r) {
      // Each part gets its own ETag built from its number, for instance "p3" for part 3. A PUT
      // without a part number is answered by the same handler.
      return make_reply(200, "", {{"ETag", "\"p" + r.query_value("partNumber") + "\""}});
    });
    std::string key;
    std::string error;
    const auto out = tvl::test::capture_output([&] { error = tvl::test::error_of([&] { key = asr::upload_to_private_asr_oss(big, "T", "deepgram"); }); });
    if (c.error.empty()) {
      // error_of returns this text when nothing was thrown, so it has to be compared instead of an
      // empty string.
      EXPECT_EQ(error, "<no error>") << c.name;
      EXPECT_EQ(key, kKey);
      // The registration is what lets the later cleanup call find the object and the credentials
      // for deleting it.
      EXPECT_TRUE(asr::private_upload_registered(kKey));
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    std::size_t single = 0, parts = 0;
    for (const auto& r : oss.requests()) {
      // A PUT without a part number is the fallback upload; the others are parts.
      if (r.method == "PUT") (r.query_value("partNumber").empty() ? single : parts) += 1;
    }
    EXPECT_EQ(single, c.single_puts) << c.name;
    if (std::string(c.name) == "allowed") {
      // 5 MiB sent in five requests comes to 1 MiB for each part.
      EXPECT_EQ(parts, 5u);
    }
    EXPECT_EQ(oss_count("DELETE"), c.deletes) << c.name;
    EXPECT_EQ(out.out.find("⚠️ Private OSS multipart upload denied, falling back to single PUT.") != std::string::npos,
              std::string(c.name) == "denied")
        << c.name;
    // Removes what a successful case has registered, so that the next one starts without it. Its
    // DELETE is not counted, as the requests are cleared at the top of the loop.
    asr::cleanup_private_asr_upload(kKey);
  }
  // Cleaning up deletes once; again, or an unknown key, does nothing.
  oss.clear_requests();
  // Registers the key anew, since the loop has cleaned it up. The first of the calls below has
  // something to delete and the other three do not.
  tvl::test::capture_output([&] { asr::upload_to_private_asr_oss(audio, "T", "deepgram"); });
  asr::cleanup_private_asr_upload(kKey);
  asr::cleanup_private_asr_upload(kKey);
  asr::cleanup_private_asr_upload("");
  asr::cleanup_private_asr_upload("asr/other");
  EXPECT_EQ(oss_count("DELETE"), 1u);
}

// ---- Deepgram ----

const char* kDeepgramReply = R"({"results": {"channels": [{"alternatives": [{"transcript": "t", "paragraphs": {"paragraphs": [
  {"sentences": [{"text": "你好 世界", "start": 0.08, "end": 1.2}, {"text": "再见", "start": 1.5, "end": 2.0}]}]}}]}]}})";
// The two sentences of the paragraph become two cues, and the transcript "t" is ignored because
// there are paragraphs. The space inside the first sentence goes, as the language is Chinese.
const char* kDeepgramCues = R"([{"start": 0.08, "end": 1.2, "text": "你好世界", "speaker": null}, )"
                            R"({"start": 1.5, "end": 2.0, "text": "再见", "speaker": null}])";

TEST_F(AsrClients, GatewayRetriesBusyRepliesWithTheSameUpload) {
  int calls = 0;
  cloud.on("POST", "/dg/listen", [&](const RecordedRequest&) {
    // The first two calls are refused without a hint how long to wait, so the delays come from the
    // client's own schedule.
    return ++calls <= 2 ? make_reply(429, R"({"code": "ASR_BUSY"})") : make_reply(200, kDeepgramReply);
  });
  Json cues;
  const auto out = tvl::test::capture_output([&] {
    // "alpha, beta" is split at the comma and trimmed, which gives the two `keyterm` values in the
    // query below.
    cues = run_deepgram(audio, "Chinese (Mandarin, Mainland)", asr::DeepgramFeatures{true, true, true, false, "alpha, beta"},
                        asr::UsageContext{"v", "r", std::nullopt, std::nullopt, nullptr});
  });
  EXPECT_EQ(pyjson::dumps(cues), kDeepgramCues);
  const auto sent = cloud_requests("POST", "/dg/listen");
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    // The id is the UUID from the object key in lower case. Being derived from the upload, it is
    // the same in each of the three attempts.
    EXPECT_EQ(r.header("X-TVL-Request-Id"), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    EXPECT_EQ(r.header("Authorization"), "Bearer T");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body, R"({"object_key": "asr/u1/3F2504E0-4F89-11D3-9A0C-0305E82C3301.wav", "usage_video_id": "v", "usage_run_id": "r"})");
    // The query is compared from its question mark on, so the order of the parameters is fixed
    // too.
    EXPECT_EQ(r.target.substr(r.target.find('?')),
              "?model=nova-3&version=latest&smart_format=true&utterances=true&utt_split=0.8&paragraphs=true&"
              "keyterm=alpha&keyterm=beta&language=zh-CN");
  }
  // The wait doubles from one retry to the next. The values are exact because the clock returns
  // the lower bound for each draw.
  EXPECT_EQ(sleeps, (std::vector<double>{0.375, 0.75}));
  // The message shows two decimals, so 0.375 is printed as 0.38.
  EXPECT_NE(out.out.find("[ASR_RETRY] ASR_BUSY，0.38s 后自动重试 (1/3)；复用已上传音频。\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("[ASR_RETRY] ASR_BUSY，0.75s 后自动重试 (2/3)；复用已上传音频。\n"), std::string::npos);
  // The size is in whole units of 1024 bytes, rounded down: 3000 / 1024 gives 2.
  EXPECT_NE(out.out.find("🎙️ Deepgram ASR: language=Chinese (Mandarin, Mainland) (code=zh-CN), smart_format=True, diarize=False\n"
                         "⬆️ Deepgram: Uploading original audio to private OSS (2KB)...\n"
                         "🚀 Deepgram → ECS Gateway (private OSS query-signed mode)\n"),
            std::string::npos)
      << out.out;
  // Three attempts share one upload, which is deleted once they are over.
  EXPECT_EQ(oss_count("PUT"), 1u);
  EXPECT_EQ(oss_count("DELETE"), 1u);
}

TEST_F(AsrClients, GatewayTerminalErrors) {
  const std::string long_body(2000, 'z');
  struct Case {
    const char* name;
    // Given out in order, one for each request; the last is repeated if there are more requests
    // than entries.
    std::vector<test::StubReply> replies;
    std::string error;
    std::size_t requests;
  };
  // A busy reply is retried up to three times, so four requests are the most. The marker
  // [ASR_RETRY_EXECUTED=n] is added when at least one retry ran, whatever error ends the run. Busy
  // is recognized in plain text and in a lower-case code; a 500, 502 or 503 is final at once. A
  // body of 2000 letters is cut to 500.
  const std::vector<Case> cases = {
      {"busy four times", {make_reply(429, "ASR_BUSY now"), make_reply(429, "ASR_BUSY now"), make_reply(429, "ASR_BUSY now"), make_reply(429, "ASR_BUSY now")},
       "Deepgram ECS Error: 429 ASR_BUSY now [ASR_RETRY_EXECUTED=3]", 4},
      {"server error", {make_reply(500, "boom")}, "Deepgram ECS Error: 500 boom", 1},
      {"body of two lines", {make_reply(500, "boom\r\nat gateway")}, "Deepgram ECS Error: 500 boom\r\nat gateway", 1},
      {"busy then bad gateway", {make_reply(429, R"({"code": "asr_busy"})"), make_reply(502, "bad")},
       "Deepgram ECS Error: 502 bad [ASR_RETRY_EXECUTED=1]", 2},
      {"long body", {make_reply(503, long_body)}, "Deepgram ECS Error: 503 " + long_body.substr(0, 500), 1},
      {"no speech", {make_reply(200, R"({"results": {"channels": []}})")}, "Deepgram returned no recognizable speech", 1},
      {"not JSON", {make_reply(429, "ASR_BUSY"), make_reply(200, "<html>")},
       "Expecting value: line 1 column 1 (char 0) [ASR_RETRY_EXECUTED=1]", 2},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    oss.clear_requests();
    sleeps.clear();
    std::size_t i = 0;
    // The counter stops at the last index, so an unexpected extra request gets a reply and then
    // shows up in the request count.
    cloud.on("POST", "/dg/listen", [&](const RecordedRequest&) { return c.replies[std::min(i++, c.replies.size() - 1)]; });
    std::string error;
    const auto out = tvl::test::capture_output([&] {
      error = tvl::test::error_of([&] { run_deepgram(audio, "English"); });
    });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(cloud_requests("POST", "/dg/listen").size(), c.requests) << c.name;
    // There is a wait between two requests but none after the last one, even when that was busy
    // too.
    EXPECT_EQ(sleeps.size(), c.requests - 1) << c.name;
    // The upload is deleted on failure as well, including the case where the reply had no speech
    // in it.
    EXPECT_EQ(oss_count("DELETE"), 1u) << c.name;
    // The printed line has its breaks replaced, while the exception compared above keeps them.
    EXPECT_NE(out.out.find("❌ Deepgram Exception: " + text::one_line(c.error) + "\n"), std::string::npos) << c.name;
  }
}

TEST_F(AsrClients, DeepgramRouteChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    const char* api_key;
    const char* ecs_url;
    std::string language;
    std::string error;
    // Whether the failure is also printed as a Deepgram exception. Of the three, just the missing
    // gateway is reported that way.
    bool exception_line;
  };
  const Case cases[] = {
      {"bad language", std::string("T"), "k", "x", "Klingon", "ASR_SOURCE_LANGUAGE_INVALID: 未选择有效的源语言，请先选择原视频语言后再转录。", false},
      {"no api key", std::string("T"), "", "x", "English", "DEEPGRAM_API_KEY not found", false},
      {"no gateway", std::string("T"), "k", "", "English", "Deepgram ECS route is missing from authenticated cloud config.", true},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    // Each row sets a token, so it can be dereferenced without a check. Holding one selects the
    // gateway route.
    tvl::providers::cloud_manager().set_token(*c.token);
    // These two hide the values of the fixture for one round of the loop; they have to be in place
    // before run_deepgram reads the configuration.
    ScopedEnv key("DEEPGRAM_API_KEY", c.api_key);
    ScopedEnv url("DEEPGRAM_ECS_URL", c.ecs_url);
    std::string error;
    const auto out = tvl::test::capture_output([&] { error = tvl::test::error_of([&] { run_deepgram(audio, c.language); }); });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(out.out.find("❌ Deepgram Exception: ") != std::string::npos, c.exception_line) << c.name;
    // The checks come before the upload, so a wrong setting costs no request to the cloud.
    EXPECT_EQ(cloud.request_count(), 0u) << c.name;
  }
}

TEST_F(AsrClients, DirectRouteWithChineseThroughTheEdgeNode) {
  // Without a session token the configuration gives the direct route.
  tvl::providers::cloud_manager().set_token("");
  ScopedEnv edge("DEEPGRAM_PROXY_URL", (deepgram.base_url() + "/").c_str());
  deepgram.on("POST", "/v1/listen", make_reply(200, kDeepgramReply, {}, "application/json"));
  Json cues;
  const auto out = tvl::test::capture_output([&] { cues = run_deepgram(audio, "Chinese (Mandarin, Mainland)"); });
  EXPECT_EQ(pyjson::dumps(cues), kDeepgramCues);
  ASSERT_EQ(deepgram.request_count(), 1u);
  const auto r = deepgram.requests()[0];
  // The direct route signs in with the API key under the scheme "Token", where the gateway gets
  // the session token as "Bearer".
  EXPECT_EQ(r.header("Authorization"), "Token dg-key");
  // The file itself is the body here, not a reference to an uploaded object.
  EXPECT_EQ(r.body, std::string(3000, 'a'));
  EXPECT_EQ(r.query_value("language"), "zh-CN");
  EXPECT_EQ(r.query_value("utt_split"), "0.8");
  EXPECT_NE(out.out.find("🌐 Routing through Edge Node\n"), std::string::npos);
  EXPECT_EQ(cloud.request_count(), 0u);  // no upload, no gateway

  // A file under 1024 bytes is refused before any request.
  fs::write_file_atomic(audio, std::string(1023, 'a'));
  // 1023 bytes is one less than the minimum. The request count stays at the 1 from the first half
  // of the test.
  std::string error;
  tvl::test::capture_output([&] { error = tvl::test::error_of([&] { run_deepgram(audio, "English"); }); });
  EXPECT_EQ(error, "音频文件无效或已损坏（大小 1023 字节），无法进行语音识别。 请重新选择视频文件后重试。");
  EXPECT_EQ(deepgram.request_count(), 1u);
}

TEST(DeepgramDirectCues, ChannelsMissingStillOffersUtterances) {
  const Json reply = pyjson::loads(R"({"results": {"utterances": [{"transcript": "a b", "start": 1, "end": 2}]}})");
  // Utterances are used even without a `channels` field. The times are passed on as they came, so
  // the integers 1 and 2 do not become 1.0 and 2.0.
  EXPECT_EQ(pyjson::dumps(asr::deepgram_direct_cues(reply, "en", true)), R"([{"start": 1, "end": 2, "text": "a b", "speaker": null}])");
  const Json transcript = pyjson::loads(R"({"results": {"channels": [{"alternatives": [{"transcript": "  word "}]}]}})");
  // A bare transcript is the last resort: trimmed, with integer zeros for the times and no speaker
  // field.
  EXPECT_EQ(pyjson::dumps(asr::deepgram_direct_cues(transcript, "en", false)), R"([{"start": 0, "end": 0, "text": "word"}])");
  // An empty reply, empty results and a transcript of one space end in the same error, so blank
  // text counts as no speech and does not yield an empty cue.
  for (const char* none : {R"({})", R"({"results": {}})", R"({"results": {"channels": [{"alternatives": [{"transcript": " "}]}]}})"}) {
    EXPECT_EQ(tvl::test::error_of([&] { asr::deepgram_direct_cues(pyjson::loads(none), "en", true); }),
              "Deepgram returned no recognizable speech");
  }
}

}  // namespace
