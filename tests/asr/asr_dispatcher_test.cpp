// The recognition dispatcher in process: language check, engine choice,
// the extraction cache (with a stand-in ffmpeg on the search path), vocal
// separation outcomes, and the action's result shaping.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "asr/cloud_service.hpp"
#include "asr/dispatcher.hpp"
#include "providers/cloud_manager.hpp"
#include "main/asr_actions.hpp"
#include "platform/fs.hpp"
#include "platform/pyjson.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

namespace {

using namespace tvl;
using tvl::test::make_reply;
using tvl::test::ScopedEnv;
using tvl::test::StubServer;
using tvl::test::TempDir;

// The transcript carries no times, so a successful recognition yields one segment from 0 to 0 with
// the text "hi".
const char* kReply = R"({"results": {"channels": [{"alternatives": [{"transcript": "hi"}]}]}})";

// Gives each test its own stub service, temporary directory and environment. Members are
// initialised in declaration order, and the order matters: the proxy variable needs the running
// stub's address, and the later paths need the directory.
class Dispatcher : public ::testing::Test {
 public:
  StubServer deepgram;
  TempDir dir{"tvl_asr_dispatch_"};
  ScopedEnv key{"DEEPGRAM_API_KEY", "k"};
  ScopedEnv edge{"DEEPGRAM_PROXY_URL", deepgram.base_url().c_str()};
  ScopedEnv runtime{"TVL_RUNTIME_DIR", dir.file("runtime").c_str()};
  ScopedEnv cache_env{"TVL_CACHE_DIR", nullptr};
  std::string tools = dir.file("bin");
  // The tool directory goes first on the search path so that the fake ffmpeg is found before an
  // installed one. The null check is needed because building a std::string from a null pointer is
  // undefined.
  ScopedEnv path{"PATH", (tools + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")).c_str()};
  std::string audio = dir.file("talk.wav");

  // The Sorvel cases depend on the emptied token, since they expect a missing-token failure
  // instead of a real call. The audio is 20000 bytes because recognition refuses a small file
  // after a failed separation.
  void SetUp() override {
    tvl::providers::cloud_manager().set_token("");
    fs::make_dirs(tools);
    fs::write_file_atomic(audio, std::string(20000, 'a'));
    deepgram.on("POST", "/v1/listen", make_reply(200, kReply, {}, "application/json"));
  }

  // A stand-in ffmpeg: logs its arguments, then runs `action`.
  void fake_ffmpeg(const std::string& action) {
    // Each run appends its arguments as one line, which lets ffmpeg_runs count runs by counting
    // lines. Deleting the log resets the count.
    test::write_fake_tool(tools, "ffmpeg", "echo \"$@\" >> '" + dir.file("ffmpeg.log") + "'\n" + action);
  }
  // No log file means that the tool has not run yet, which counts as 0.
  int ffmpeg_runs() const {
    const auto st = fs::stat(dir.file("ffmpeg.log"));
    return st ? static_cast<int>(tvl::test::split_lines(fs::read_file(dir.file("ffmpeg.log"))).size()) : 0;
  }
  // The named arguments of a recognition of `input`.
  Json request(const std::string& input, const char* language = "English") const {
    // The output directory is the same for each request of a test, so successive calls share the
    // cache in out/.cache.
    return Json{{"audio_path", input}, {"language", language}, {"output_dir", dir.file("out")}};
  }
};

// The cloud recognition of a call, as the envelope carries its result.
Json run_asr(const Json& call, separation::Separator separator = {}) {
  // Goes through the same decoding and encoding as an action call, so tests can pass malformed
  // JSON and compare the final result form. Without an argument the separator is an empty one.
  return tvl::main::encode_asr_result(asr::CloudRecogniser(std::move(separator)).recognise(tvl::main::decode_recognition_call(call)));
}

TEST_F(Dispatcher, EngineChoice) {
  struct Case {
    const char* language;
    const char* engine;
    const char* chosen;
  };
  // The language can overrule the requested engine: English with "tingwu" still goes to deepgram,
  // and the Taiwan case goes to sorvel. Mandarin follows a request for "deepgram", but the name is
  // matched exactly, so "Deepgram" ends at sorvel.
  const Case cases[] = {
      {"Chinese (Cantonese, Hong Kong)", "auto", "sorvel"}, {"Chinese (Traditional, Taiwan)", "tingwu", "sorvel"},
      {"English", "tingwu", "deepgram"},                   {"Chinese (Mandarin, Mainland)", "deepgram", "deepgram"},
      {"Chinese (Mandarin, Mainland)", "Deepgram", "sorvel"}, {"Japanese", "auto", "deepgram"},
  };
  for (const auto& c : cases) {
    auto r = request(audio, c.language);
    r["engine"] = c.engine;
    r["speaker_count"] = 3;
    // The inner call absorbs the error of a failing recognition. The dispatch line is printed
    // before the engine runs, so it can be checked even for the sorvel rows, which have no token.
    const auto out = tvl::test::capture_output([&] { tvl::test::error_of([&] { run_asr(r); }); });
    EXPECT_NE(out.out.find(std::string("🤖 Dispatching ASR to engine: ") + c.chosen + " (language: " + c.language + ")\n"),
              std::string::npos)
        << c.language << " " << c.engine << out.out;
  }
}

TEST_F(Dispatcher, LanguageIsCheckedBeforeAnythingIsCreated) {
  // The language must match exactly: lower case, a trailing space, a number and null are all
  // refused.
  for (const Json& language : {Json(nullptr), Json("english"), Json("English "), Json(5)}) {
    auto r = request(audio);
    r["language"] = language;
    EXPECT_EQ(tvl::test::error_of([&] { run_asr(r); }),
              "ASR_SOURCE_LANGUAGE_INVALID: 未选择有效的源语言，请先选择原视频语言后再转录。");
  }
  // The refusal comes before any side effect, so neither the output directory nor a request
  // exists.
  EXPECT_FALSE(fs::stat(dir.file("out")));
  EXPECT_EQ(deepgram.request_count(), 0u);
}

TEST_F(Dispatcher, ExtractionCache) {
  // The script finds its output path as the last argument. With nine arguments the shell first
  // turns the escaped expression into ${9}, and eval then reads that. It writes 20000 bytes there,
  // well above the size limit for a cache entry.
  fake_ffmpeg("eval out=\\${$#}; head -c 20000 /dev/zero > \"$out\"");
  // The upper-case extension checks that video names are recognised regardless of letter case.
  const std::string video = dir.file("clip.MP4");
  fs::write_file_atomic(video, "not really a video");
  // Non-video inputs go to the engine as they are.
  for (const char* name : {"a.webm", "a.m4v", "a.m4a"}) {
    fs::write_file_atomic(dir.file(name), std::string(2000, 'x'));
    tvl::test::capture_output([&] { run_asr(request(dir.file(name))); });
  }
  EXPECT_EQ(ffmpeg_runs(), 0);
  EXPECT_TRUE(fs::stat(dir.file("out/.cache")));  // made on every call

  const auto st = fs::stat(video);
  // The entry name is built from the path, size and modification time, so it has to be computed
  // from the file as it is on disk now.
  const std::string cache = dir.file("out/.cache/" + asr::asr_cache_name(video, st->size, st->mtime_ns));
  struct Case {
    std::size_t existing;  // 0: none
    int runs;
  };
  // An entry is reused from 10240 bytes upwards. One of 10239 bytes is treated as broken and
  // extracted again, just like a missing one.
  for (const Case c : {Case{10239, 1}, Case{10240, 0}, Case{0, 1}}) {
    // Clearing the log and the entry makes each count and size belong to the current case alone.
    fs::remove_file(dir.file("ffmpeg.log"));
    fs::remove_file(cache);
    if (c.existing) fs::write_file_atomic(cache, std::string(c.existing, 'c'));
    const auto out = tvl::test::capture_output([&] { run_asr(request(video)); });
    EXPECT_EQ(ffmpeg_runs(), c.runs) << c.existing;
    EXPECT_EQ(out.out.find("🎩 Extracting M4A audio for ASR...") != std::string::npos, c.runs == 1);
    // The size shows who wrote the entry: 20000 bytes come from the fake tool, 10240 from the file
    // placed above.
    EXPECT_EQ(fs::stat(cache)->size, c.runs ? 20000u : 10240u);
  }
  // The argument vector: the temporary output is renamed into place.
  const std::string args = fs::read_file(dir.file("ffmpeg.log"));
  // A match at position 0 is a prefix test. The output argument starts with the entry name plus a
  // dot, so the temporary file lies beside its final place and its varying suffix is left
  // unchecked.
  EXPECT_EQ(args.rfind("-y -i " + video + " -vn -c:a aac -b:a 128k " + cache + ".", 0), 0u) << args;
  // One remaining file proves that the temporary name is gone after the rename.
  EXPECT_EQ(tvl::test::files_in(dir.file("out/.cache")).size(), 1u);
  // A touched video gets a new entry; the old one stays.
  fs::write_file_atomic(video, "not really a video!");
  // The new content is one byte longer, so the name changes through the size even if the clock is
  // too coarse to show a new time.
  tvl::test::capture_output([&] { run_asr(request(video)); });
  EXPECT_EQ(tvl::test::files_in(dir.file("out/.cache")).size(), 2u);
}

TEST_F(Dispatcher, ExtractionFailures) {
  const std::string video = dir.file("clip.mov");
  fs::write_file_atomic(video, "v");
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"i=1; while [ $i -le 20 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 3",
       "音频提取失败 (exit 3):\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20"},
      {"exit 1", "音频提取失败 (exit 1):\n"},
      {"echo 'Output file #0 does not contain any stream' >&2; exit 1",
       "视频文件没有音频轨道，无法进行语音识别。请确认所选视频包含音频轨道后重试。"},
      {"eval out=\\${$#}; head -c 100 /dev/zero > \"$out\"", ""},
  };
  for (const auto& c : cases) {
    fake_ffmpeg(c.script);
    std::string error;
    tvl::test::capture_output([&] { error = tvl::test::error_of([&] { run_asr(request(video)); }); });
    if (c.error.empty()) {
      EXPECT_EQ(error.rfind("Audio extraction produced an invalid file (size too small): " + dir.file("out/.cache/"), 0), 0u)
          << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // Nothing half-written is left as an entry.
    EXPECT_TRUE(tvl::test::files_in(dir.file("out/.cache")).empty());
  }
}

TEST_F(Dispatcher, VocalSeparationOutcomes) {
  const std::string vocals = dir.file("v_vocals.wav");
  fs::write_file_atomic(vocals, std::string(4000, 'v'));
  struct Case {
    const char* name;
    separation::Separator separator;
    std::string input_bytes;  // "" : keep the 20000-byte file; "missing": remove it
    std::string result;       // JSON, or an error
    bool warning;
  };
  const std::string in = audio;
  using separation::SeparationConfig;
  using separation::SeparationResult;
  // Builds a separation result from the two paths; an empty path stands for a track that was not
  // produced.
  const auto tracks = [](std::string vocals, std::string instrumental) {
    SeparationResult result;
    result.vocals = std::move(vocals);
    result.instrumental = std::move(instrumental);
    return result;
  };
  // Vocals with an instrumental give an object with the paths, vocals alone a plain segment list.
  // A thrown error or an empty vocals path gives a warning and falls back to the original audio.
  // That fallback checks the file: 20000 bytes pass, 5000 are refused, and a missing file is
  // reported in place of its size. The lambdas capture locals by reference, so the table must not
  // outlive this test.
  const std::vector<Case> cases = {
      {"with instrumental",
       [&](const SeparationConfig& config, const std::string&) {
         // The separator must write into the cache directory and receive the call's vocal_sep_gpu
         // value, with no model chosen.
         EXPECT_EQ(config.output_dir, dir.file("out/.cache"));
         EXPECT_FALSE(config.use_gpu);
         EXPECT_FALSE(config.model);
         return tracks(vocals, dir.file("v_instrumental.wav"));
       },
       "",
       pyjson::dumps(Json{{"segments", Json::array({Json{{"start", 0}, {"end", 0}, {"text", "hi"}}})},
                          {"bgm_path", dir.file("v_instrumental.wav")},
                          {"vocals_path", vocals},
                          {"original_audio_path", in}}),
       false},
      {"without instrumental", [&](const SeparationConfig&, const std::string&) { return tracks(vocals, ""); },
       "", R"([{"start": 0, "end": 0, "text": "hi"}])", false},
      {"failed", [](const SeparationConfig&, const std::string&) -> SeparationResult { throw RuntimeError("model\nmissing"); }, "",
       R"([{"start": 0, "end": 0, "text": "hi"}])", true},
      {"no vocals", [&](const SeparationConfig&, const std::string&) { return tracks("", "x"); }, "",
       R"([{"start": 0, "end": 0, "text": "hi"}])", true},
      {"failed, small audio", [](const SeparationConfig&, const std::string&) -> SeparationResult { throw RuntimeError("x"); },
       std::string(5000, 's'), "音频文件无效或已损坏（路径: " + in + "，大小: 5000 字节）。 请重新选择视频文件后重试。", true},
      {"failed, missing audio", [](const SeparationConfig&, const std::string&) -> SeparationResult { throw RuntimeError("x"); },
       "missing", "音频文件无效或已损坏（路径: " + in + "，大小: 文件不存在 字节）。 请重新选择视频文件后重试。", true},
  };
  for (const auto& c : cases) {
    // Restores the input, which an earlier row may have shortened or removed.
    fs::write_file_atomic(audio, std::string(20000, 'a'));
    if (c.input_bytes == "missing") fs::remove_file(audio);
    else if (!c.input_bytes.empty()) fs::write_file_atomic(audio, c.input_bytes);
    deepgram.clear_requests();
    auto r = request(audio);
    r["vocal_separation"] = true;
    r["vocal_sep_gpu"] = false;
    std::string got;
    const auto out = tvl::test::capture_output([&] {
      // A success is thrown as an error holding its JSON, so results and failures both arrive in
      // the same string and one comparison covers them.
      got = tvl::test::error_of([&] { got = pyjson::dumps(run_asr(r, c.separator)); throw RuntimeError(got); });
    });
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_EQ(out.out.find("⚠️ 人声分离失败，使用原始音频继续: ") != std::string::npos, c.warning) << c.name << out.out;
    // The newline in "model\nmissing" must become a space, which keeps the warning on one line.
    if (std::string(c.name) == "failed") {
      EXPECT_NE(out.out.find("⚠️ 人声分离失败，使用原始音频继续: model missing\n"), std::string::npos);
    }
    if (std::string(c.name) == "with instrumental") {
      EXPECT_NE(out.out.find("🎵 人声分离完成，使用纯人声进行转录\n"), std::string::npos);
      ASSERT_EQ(deepgram.request_count(), 1u);
      EXPECT_EQ(deepgram.requests()[0].body, std::string(4000, 'v'));  // the vocals were recognised
    }
  }
}

// The decoded call is read field by field where recognition reaches it: the
// first fault met decides the error, whatever else is wrong with the call.
TEST_F(Dispatcher, MalformedCallsFailWithTheFirstFaultReached) {
  const std::string language_error = "ASR_SOURCE_LANGUAGE_INVALID: 未选择有效的源语言，请先选择原视频语言后再转录。";
  const std::string missing = dir.file("none.mp4");
  const std::string no_file = "[Errno 2] No such file or directory: '" + missing + "'";
  struct Case {
    const char* name;
    Json call;
    std::string error;
  };
  // The rows combine faults to fix the order: language, then input, then token. A token of 5 is
  // read as absent and so gives the missing-token error, and a path of 7 is read as empty, which
  // is why its message names no file.
  const Case cases[] = {
      {"no language", Json{{"audio_path", audio}}, language_error},
      {"language not text", Json{{"audio_path", audio}, {"language", 3}, {"engine", "deepgram"}}, language_error},
      {"language before the input", Json{{"audio_path", missing}, {"language", 3}}, language_error},
      {"missing video", Json{{"audio_path", missing}, {"language", "English"}}, no_file},
      {"input before the token", Json{{"audio_path", missing}, {"language", "Chinese (Mandarin, Mainland)"}, {"token", 5}},
       no_file},
      {"token not text", Json{{"audio_path", audio}, {"language", "Chinese (Mandarin, Mainland)"}, {"token", 5}},
       "auth_token is required for Sorvel ASR."},
      {"input not text", Json{{"audio_path", 7}, {"language", "English"}}, "[Errno 2] No such file or directory"},
  };
  for (const auto& c : cases) {
    Json call = c.call;
    call["output_dir"] = dir.file("out");
    std::string error;
    tvl::test::capture_output([&] { error = tvl::test::error_of([&] { run_asr(call); }); });
    EXPECT_EQ(error, c.error) << c.name;
  }
  // None of these faults may be found as late as the request to the service.
  EXPECT_EQ(deepgram.request_count(), 0u);
}

std::string usage_body(const asr::UsageContext& usage) {
  Json body = Json::object();
  usage.add_to(body);
  return pyjson::dumps(body);
}

TEST(RecognitionCall, ReadingRules) {
  // Flattens a request into one line separated by bars. Absent optional fields show as "-", which
  // keeps them apart from empty text, and flags show as 0 or 1. The group of four is smart_format,
  // utterances, paragraphs and diarize, so "1111" with "01" at the end are the defaults.
  const auto shown = [](const asr::RecognitionRequest& r) {
    const asr::DeepgramFeatures& f = r.features;
    return r.input_path + "|" + r.engine + "|" + r.language.value_or("-") + "|" + r.output_dir.value_or("-") + "|" +
           r.token.value_or("-") + "|" + std::to_string(f.smart_format) + std::to_string(f.utterances) +
           std::to_string(f.paragraphs) + std::to_string(f.diarize) + "|" + f.keywords + "|" +
           std::to_string(r.speaker_count) + "|" + std::to_string(r.vocal_separation) + std::to_string(r.vocal_sep_gpu) +
           "|" + usage_body(r.usage);
  };
  struct Case {
    Json call;
    const char* request;
  };
  // Text fields of a wrong type count as absent, so engine 5 becomes "auto", and a speaker count
  // given as "3" becomes 0. Flags go by truthiness: 0 and "" are off, "yes" is on, and null keeps
  // the default, which is why diarize stays 1 in "0001". The usage stage appears once usage ids
  // are given, while the segment id is not passed on.
  const Case cases[] = {
      {Json::object(), "|auto|-|-|-|1111||0|01|{}"},
      {Json(nullptr), "|auto|-|-|-|1111||0|01|{}"},
      {Json{{"audio_path", "a.mp4"}, {"engine", "deepgram"}, {"language", "English"}, {"output_dir", "o"}, {"token", "t"}},
       "a.mp4|deepgram|English|o|t|1111||0|01|{}"},
      {Json{{"engine", 5}, {"language", 5}, {"output_dir", 5}, {"token", false}, {"keywords", Json::array()}},
       "|auto|-|-|-|1111||0|01|{}"},
      {Json{{"smart_format", false}, {"utterances", 0}, {"paragraphs", ""}, {"diarize", nullptr}, {"keywords", "a, b"}},
       "|auto|-|-|-|0001|a, b|0|01|{}"},
      {Json{{"speaker_count", 3}, {"vocal_separation", "yes"}, {"vocal_sep_gpu", 0}}, "|auto|-|-|-|1111||3|10|{}"},
      {Json{{"speaker_count", "3"}, {"vocal_separation", nullptr}, {"vocal_sep_gpu", nullptr}}, "|auto|-|-|-|1111||0|01|{}"},
      {Json{{"usage_video_id", "v"}, {"usage_run_id", "r"}, {"usage_segment_id", "s"}},
       R"(|auto|-|-|-|1111||0|01|{"usage_video_id": "v", "usage_run_id": "r", "usage_stage": "asr"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(tvl::main::decode_recognition_call(c.call)), c.request) << c.call.dump();

  // The options as the call names them.
  tvl::main::Options options;
  // Options hold flags as text, read regardless of letter case: "False" turns paragraphs off and
  // "TRUE" turns separation on, giving "1101" and "11". Flags left unset keep their defaults.
  options.input = "in.mov";
  options.ori_lang = "English";
  options.diarize = "true";
  options.paragraphs = "False";
  options.vocal_separation = "TRUE";
  options.usage_video_id = "v";
  options.usage_run_id = "r";
  options.usage_video_duration_sec = 12.5;
  EXPECT_EQ(shown(tvl::main::decode_recognition_call(tvl::main::recognition_call(options))),
            R"(in.mov|auto|English|-|-|1101||0|11|{"usage_video_id": "v", "usage_run_id": "r", "usage_stage": "asr", "usage_video_duration_sec": 12.5})");
}

TEST(AsrActionResult, Shaping) {
  struct Case {
    Json value;
    const char* result;
  };
  // A list passes unchanged. An object with segments is rebuilt with four keys in fixed order, so
  // missing paths become null and "extra" is dropped. An object without segments, or null, becomes
  // the failure result.
  const Case cases[] = {
      {Json::array(), "[]"},
      {Json::array({Json{{"text", "a"}}}), R"([{"text": "a"}])"},
      {Json{{"vocals_path", "v"}, {"segments", Json::array()}, {"extra", 1}},
       R"({"segments": [], "bgm_path": null, "vocals_path": "v", "original_audio_path": null})"},
      {Json{{"text", "a"}}, R"({"success": false, "error": "ASR failed"})"},
      {Json(nullptr), R"({"success": false, "error": "ASR failed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(pyjson::dumps(tvl::main::asr_action_result(c.value)), c.result);
}

}  // namespace
