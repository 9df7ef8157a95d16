// Recognition, single-cue and batch synthesis in local-provider mode through
// the real executable, against the stand-in local service.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/pyjson.hpp"
#include "support/backend_runner.hpp"
#include "support/local_service.hpp"
#include "separation/vocal_separation.hpp"
#include "support/media.hpp"
#include "support/separation_model.hpp"
#include "support/stub_server.hpp"
#include "support/test_paths.hpp"
#include "support/test_util.hpp"

using tvl::Json;
using tvl::test::make_reply;
using tvl::test::StubServer;

namespace {

// Builds the JSON document that the executable reads from standard input. The key "sk-live" is the
// same in each envelope, because split searches standard output for exactly that text and the
// redaction checks rely on it. The concurrency limit is added for the "tts" stage alone.
std::string envelope_for(const std::string& stage, const std::string& base_url, const std::string& protocol) {
  Json provider = {{"protocol", protocol}, {"model", "m1"}, {"base_url", base_url}, {"api_key", "sk-live"}};
  if (stage == "tts") provider["max_concurrency"] = 3;
  return Json{{"schema_version", 1}, {"stage", stage}, {"provider", provider}}.dump();
}

class LocalWorkflows : public ::testing::Test {
 protected:
  tvl::test::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string runtime_dir = dir.file("runtime");

  // Runs one action as a child process with the envelope on its standard input. The caller's
  // arguments and variables are appended to the fixed ones. TMPDIR points into the test's own
  // directory, so temporary files a run leaves behind show up when a test lists that directory.
  tvl::test::BackendResult run(const std::string& action, const std::string& envelope,
                               std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::string>> env = {},
                               std::optional<std::string> executable = std::nullopt) {
    tvl::test::BackendRequest req;
    req.executable = std::move(executable);
    req.args = {"--action", action, "--json", "--local_provider_stdin"};
    req.args.insert(req.args.end(), args.begin(), args.end());
    req.env = {{"TVL_RUNTIME_DIR", runtime_dir}, {"TMPDIR", dir.path()}};
    req.env.insert(req.env.end(), env.begin(), env.end());
    req.stdin_text = envelope;
    req.timeout = std::chrono::seconds(60);
    return tvl::test::run_backend(req);
  }

  // The protocol lines before the result, and the result.
  std::pair<std::vector<std::string>, Json> split(const tvl::test::BackendResult& r) {
    // These three checks hold for each run that passes through split, failures included: a refused
    // action still ends with exit code 0, writes nothing to stderr and does not show the key. They
    // are non-fatal, so the output is still parsed afterwards.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("sk-live"), std::string::npos);
    const std::string head = "\n__JSON_START__\n", tail = "\n__JSON_END__\n";
    const auto at = r.out.find(head);
    // The end marker must be the very last text, not just present somewhere. The length is tested
    // before the subtraction, since an unsigned size would wrap on output shorter than the marker.
    if (at == std::string::npos || r.out.size() < tail.size() || r.out.substr(r.out.size() - tail.size()) != tail) {
      ADD_FAILURE() << "no envelope at the end: " << r.out;
      // A fatal assertion cannot be used in a function that returns a value, so the failure is
      // recorded and the caller gets no lines and a null result.
      return {};
    }
    // The body is what remains between the two markers. The opening one has 16 characters and the
    // closing one 14, so 40 characters of output with the opening marker at 0 leave 40 - 14 - 0 -
    // 16 = 10 characters of JSON.
    const std::string body = r.out.substr(at + head.size(), r.out.size() - tail.size() - at - head.size());
    return {tvl::test::split_lines(r.out.substr(0, at)), tvl::pyjson::loads(body)};
  }
};

}  // namespace

TEST_F(LocalWorkflows, RecognitionOfAVideo) {
  StubServer stub;
  stub.on("POST", "/v1/audio/transcriptions",
          make_reply(200, R"({"segments": [{"id": 0, "start": 0.0, "end": 1.25, "text": " 你好 ", "speaker": "A"}]})", {},
                     "application/json"));
  const std::string video = dir.file("talk.mp4");
  tvl::test::make_test_video(video, 2.0, 10, 64, 48, true);
  const std::string out = dir.file("out");
  const std::string envelope = envelope_for("asr", stub.url("/v1"), "openai");
  // The same video and output directory are used twice. The service is asked both times, yet the
  // cache ends with a single file, so the name of the extracted audio has to be the same on each
  // pass.
  for (int pass = 0; pass < 2; ++pass) {
    auto [lines, result] = split(run("asr", envelope, {"--input", video, "--output", out, "--ori_lang",
                                                      "Chinese (Mandarin, Mainland)"}));
    EXPECT_TRUE(lines.empty());
    // The text loses its surrounding blanks, the service's "id" is dropped, "speaker" is kept, and
    // an "index" is added at the end.
    EXPECT_EQ(tvl::pyjson::dumps(result), R"([{"start": 0.0, "end": 1.25, "text": "你好", "speaker": "A", "index": 0}])");
  }
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::vector<std::string> cache = tvl::test::files_in(out + "/.cache");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].rfind("local_asr_", 0), 0u);
  for (const auto& r : seen) {
    // The display name "Chinese (Mandarin, Mainland)" has to reach the service as the short code
    // "zh".
    EXPECT_EQ(tvl::test::form_value(r, "language"), "zh");
    // The audio is the last part of the form. Its name and bytes must be those of the cached file,
    // which shows that the cache holds exactly what was uploaded.
    EXPECT_EQ(r.parts.back().filename, cache[0]);
    EXPECT_EQ(r.parts.back().content, tvl::fs::read_file(out + "/.cache/" + cache[0]));
  }
  // No log file in local-provider mode.
  EXPECT_FALSE(tvl::paths::exists(runtime_dir + "/logs/backend.log"));

  // Failures are coded results.
  auto [l1, missing] = split(run("test_asr", envelope, {"--input", dir.file("none.mp4")}));
  EXPECT_EQ(tvl::pyjson::dumps(missing),
            R"({"success": false, "code": "LOCAL_INPUT_INVALID", "error_code": "LOCAL_INPUT_INVALID", "error": "待识别的媒体文件不存在。"})");
  // This reply takes the place of the first one on the same route. It has text but no segments,
  // and it repeats the key, so one run covers both the shape check and the redaction.
  stub.on("POST", "/v1/audio/transcriptions", make_reply(200, R"({"text": "sk-live"})", {}, "application/json"));
  auto [l2, shape] = split(run("asr", envelope, {"--input", video, "--output", out}));
  // The service's reply is handed on as detail with the key masked: {"text": "sk-live"} becomes
  // {"text": "[REDACTED]"}.
  EXPECT_EQ(tvl::pyjson::dumps(shape),
            R"({"success": false, "code": "LOCAL_CAPABILITY_MISMATCH", "error_code": "LOCAL_CAPABILITY_MISMATCH", "error": "本地 ASR 必须返回带开始和结束时间的 segments。", "user_detail": "{\"text\": \"[REDACTED]\"}"})");
}

// What the local service receives of a video is ffmpeg's AAC encode at
// 128 kbit/s of its audio track, byte for byte, also when the track is AAC
// already (in the very form the encode makes): never a copy of the source's
// own stream.
TEST_F(LocalWorkflows, TheUploadIsTheAacEncodeOfTheSourcesAudio) {
  StubServer stub;
  stub.on("POST", "/v1/audio/transcriptions",
          make_reply(200, R"({"segments": [{"start": 0.0, "end": 0.5, "text": "hi"}]})", {}, "application/json"));
  const std::string envelope = envelope_for("asr", stub.url("/v1"), "openai");
  for (const auto& c : tvl::test::AAC_FORMS) {
    const std::string video = dir.file(std::to_string(c.rate) + ".mp4");
    tvl::test::make_aac_video(video, 1.0, c);
    // Earlier forms have left their requests in the stub; without this the count of one below
    // would fail from the second form on.
    stub.clear_requests();
    auto [lines, result] = split(run("asr", envelope, {"--input", video, "--output", dir.file("out")}));
    EXPECT_EQ(tvl::pyjson::dumps(result), R"([{"start": 0.0, "end": 0.5, "text": "hi", "index": 0}])") << c.name;
    const auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    const std::string& upload = seen[0].parts.back().content;
    // The reference is made from the same video during the test rather than stored, so no fixed
    // bytes have to be kept in step with the encoder.
    EXPECT_EQ(upload, tvl::test::m4a_audio_of(video, {"-c:a", "aac", "-b:a", "128k"})) << c.name;
    // Guards the check above: if encoding and copying gave the same bytes for some form, equality
    // alone would not tell which of them was uploaded.
    EXPECT_NE(upload, tvl::test::m4a_audio_of(video, {"-c:a", "copy"})) << c.name;
  }
}

TEST_F(LocalWorkflows, SingleCue) {
  StubServer stub;
  tvl::test::SynthesisRoute route;
  tvl::test::serve_synthesis(stub, route);
  const std::string source = dir.file("source.wav");
  tvl::test::make_sine_wav(source, 3.0, 24000, 1);
  const std::string out = dir.file("dub_0.wav");
  const std::string envelope = envelope_for("tts", stub.base_url(), "tvl_tts_v1");
  auto [lines, result] = split(run("generate_single_tts", envelope,
                                   {"--text", "Hello", "--output", out, "--lang", "English", "--input", source,
                                    "--start", "0.5", "--duration", "1", "--prompt_text", "words"}));
  EXPECT_TRUE(lines.empty());
  // The reported duration is 0.5 although --duration is 1: start and duration describe the range
  // of the source used as reference, not the length of the synthesised speech.
  EXPECT_EQ(tvl::pyjson::dumps(result), R"({"success": true, "audio_path": ")" + out + R"(", "duration": 0.5})");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(tvl::test::form_value(seen[0], "prompt_text"), "words");
  // The listing is exact, so a reference clip or temporary file left behind fails the test. Only
  // the output, the source and the runtime directory may remain.
  EXPECT_EQ(tvl::test::files_in(dir.path()), (std::vector<std::string>{"dub_0.wav", "runtime", "source.wav"}));

  // A fixed reference sends no prompt text; a wrong protocol is coded.
  const std::string fixed = dir.file("fixed.wav");
  tvl::fs::write_file_atomic(fixed, std::string(1500, 'f'));
  // The result itself is not looked at here; split still checks the exit code and stderr. The
  // second recorded request shows that the call got through to the service, and at(1) throws if it
  // did not.
  split(run("generate_single_tts", envelope,
            {"--text", "Hello", "--output", out, "--prompt_text", "words", "--fixed_reference_audio", fixed}));
  EXPECT_EQ(tvl::test::form_value(stub.requests().at(1), "prompt_text"), "");
  // With neither a source range nor a fixed reference there is nothing to clone from, and the
  // action answers with a coded refusal.
  auto [l2, refused] = split(run("generate_single_tts", envelope, {"--text", "Hello", "--output", out}));
  EXPECT_EQ(tvl::pyjson::dumps(refused),
            R"({"success": false, "code": "LOCAL_CAPABILITY_MISMATCH", "error_code": "LOCAL_CAPABILITY_MISMATCH", "error": "本地克隆配音缺少参考音频范围。"})");
}

TEST_F(LocalWorkflows, Batch) {
  StubServer stub;
  tvl::test::SynthesisRoute route;
  tvl::test::serve_synthesis(stub, route);
  const std::string source = dir.file("source.wav");
  tvl::test::make_sine_wav(source, 3.0, 24000, 1);
  const std::string manifest = dir.file("manifest.json");
  // The second cue gives an end instead of a duration, and it overlaps the third (0.5 to 1.5
  // against a start of 1), so both ways of writing a range are covered.
  tvl::fs::write_file_atomic(
      manifest, R"([{"index": 0, "text": "一", "start": 0, "duration": 0.5}, {"index": 1, "text": "二", "start": 0.5, "end": 1.5}, {"index": 2, "text": "三", "start": 1, "duration": 0.5}])");
  const std::string out = dir.file("out");
  const std::string envelope = envelope_for("tts", stub.base_url(), "tvl_tts_v1");
  auto [lines, result] = split(run("generate_batch_tts", envelope,
                                   {"--ref", manifest, "--input", source, "--output", out, "--progress_tag", "p1"}));
  // Each of the three cues gives a partial result and then a progress line, hence six. The
  // percentage is cut, not rounded: 2 of 3 is 66.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "[PROGRESS] 33");
  EXPECT_EQ(lines[3], "[PROGRESS] 66");
  EXPECT_EQ(lines[5], "[PROGRESS] 100");
  // Up to three cues may be in flight at once, so the partial lines are checked by their beginning
  // and not by which cue they belong to.
  for (int k : {0, 2, 4}) EXPECT_EQ(lines[k].rfind("[PARTIAL] {\"success\": true", 0), 0u) << lines[k];
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["success_count"], 3);
  EXPECT_EQ(result["total"], 3);
  // Whatever order the cues finish in, the final list must be in index order, and each entry
  // carries the progress tag.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(result["results"][i]["index"], i);
    EXPECT_EQ(result["results"][i]["tag"], "p1");
    EXPECT_EQ(result["results"][i]["audio_path"], out + "/dub_" + std::to_string(i) + ".wav");
  }
  EXPECT_EQ(tvl::test::files_in(out), (std::vector<std::string>{"dub_0.wav", "dub_1.wav", "dub_2.wav"}));

  // Every cue refused: the first failure speaks for the batch.
  stub.on("POST", "/tts/generate", make_reply(401, "bad key sk-live", {}, "text/plain"));
  auto [l2, failed] = split(run("tts", envelope, {"--ref", manifest, "--input", source, "--output", out}));
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["error"], "本地服务请求失败（HTTP 401）。");
  EXPECT_EQ(failed["code"], "LOCAL_AUTH_FAILED");
  EXPECT_EQ(failed["user_detail"], "bad key [REDACTED]");
  EXPECT_EQ(failed["http_status"], 401);
  // A missing manifest ends the action with the generic coded result.
  auto [l3, none] = split(run("tts", envelope, {"--ref", dir.file("none.json"), "--output", out}));
  EXPECT_EQ(tvl::pyjson::dumps(none),
            R"({"success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", "error": "本地服务返回了客户端无法处理的结果。"})");
  // An empty task list.
  tvl::fs::write_file_atomic(manifest, "[]");
  // A batch with no cues counts as failed, not as trivially done. It prints no progress, and its
  // error is plain text without a code.
  auto [l4, empty] = split(run("tts", envelope, {"--ref", manifest, "--output", out}));
  EXPECT_TRUE(l4.empty());
  EXPECT_EQ(tvl::pyjson::dumps(empty),
            R"({"success": false, "results": [], "success_count": 0, "total": 0, "error": "All TTS segments failed."})");
}

// Recognition of the separated vocals: the separation layer on a generated
// model (the test build of the executable takes its manifest).
TEST_F(LocalWorkflows, RecognitionOfSeparatedVocals) {
  tvl::separation::ModelSource source;
  tvl::test::add_generated_model(source, dir.file("models"), tvl::separation::kDefaultModel,
                                 tvl::test::onnx::scale_graph(1.0f));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the executable is started.
  std::ofstream(dir.file("source.json")) << tvl::pyjson::dumps(tvl::test::model_source_json(source));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TVL_MODEL_DIR", dir.file("models")}, {"TVL_TEST_MODEL_SOURCE", dir.file("source.json")}};
  const std::string seams = tvl::test::binary_dir() + "/tovalin-backend-seams";

  StubServer stub;
  // The route has no "/v1" here because the envelope carries the bare base URL; the client appends
  // "/audio/transcriptions" to whatever base it is given.
  stub.on("POST", "/audio/transcriptions",
          make_reply(200, R"({"segments": [{"start": 0, "end": 0.5, "text": "la"}]})", {}, "application/json"));
  const std::string recording = dir.file("voice.wav");
  tvl::test::make_sine_wav(recording, 0.5);
  const std::string out = dir.file("out");
  const std::string envelope = envelope_for("asr", stub.base_url(), "openai");
  // "TRUE" in capitals switches the separation on; the last run of this test shows that "yes" does
  // not.
  auto [lines, result] = split(run("asr", envelope,
                                   {"--input", recording, "--output", out, "--vocal_separation", "TRUE",
                                    "--vocal_sep_gpu", "false"},
                                   env, seams));
  // The key is worked out here from the recording, as the paths of both stems are built on it.
  const std::string key = tvl::separation::cache_key(recording);
  const std::string vocals = out + "/.cache/" + key + "_vocals.wav";
  // With separation the result is an object that wraps the segments and names the stems and the
  // recording. Whole numbers in the reply come out as floats, 0 as 0.0.
  EXPECT_EQ(tvl::pyjson::dumps(result),
            R"({"segments": [{"start": 0.0, "end": 0.5, "text": "la", "index": 0}], "bgm_path": ")" + out +
                "/.cache/" + key + R"(_instrumental.wav", "vocals_path": ")" + vocals +
                R"(", "original_audio_path": ")" + recording + "\"}");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[PROGRESS] 100");
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("[PROGRESS] ", 0), 0u) << line;
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].parts.back().filename, tvl::paths::basename(vocals));
  // The vocals go to the service as the cached file itself, byte for byte, unlike the audio track
  // of a video, which is encoded first.
  EXPECT_EQ(seen[0].parts.back().content, tvl::fs::read_file(vocals));

  // "yes" is not true: the recording itself is recognised, the bare list.
  auto [l2, plain] = split(run("asr", envelope, {"--input", recording, "--output", out, "--vocal_separation", "yes"},
                               env, seams));
  EXPECT_TRUE(plain.is_array());
  EXPECT_EQ(stub.requests().at(1).parts.back().filename, "voice.wav");
}
