// Local single-cue synthesis against the stand-in clone service: the
// reference, where the service writes, the conversion and the clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "providers/local/errors.hpp"
#include "local_workflows/single_synthesis.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/local_service.hpp"
#include "support/media.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

using tvl::Json;
using tvl::local_workflows::LocalSingleTtsRequest;
using tvl::test::make_reply;
using tvl::test::StubServer;

namespace {

// Folds a call into one comparable string: "ok" when nothing is thrown, otherwise the mapped code
// and message joined by a bar. A thrown value not derived from std::exception passes through and
// ends the test.
std::string failure(const std::function<void()>& body) {
  try {
    body();
    return "ok";
  } catch (const std::exception& e) {
    Json r = tvl::providers::local::local_error_result(e);
    return r["code"].get<std::string>() + "|" + r["error"].get<std::string>();
  }
}

// A stand-in ffmpeg that logs its arguments on one line and writes "FAKE"
// to its last argument, exiting with `status`.
std::string fake_ffmpeg(const std::string& dir, int status) {
  // The loop leaves the final argument in `last`. The log is appended to, so a test that counts
  // lines removes it first. FAKE is written before the exit, so a failing status still leaves an
  // output file behind for the clean-up checks.
  return tvl::test::write_fake_tool(dir, "ffmpeg",
                                    "for a; do last=$a; done\necho \"$*\" >> '" + dir +
                                        "/ffmpeg.log'\nprintf FAKE > \"$last\"\nexit " + std::to_string(status));
}

std::vector<std::string> log_lines(const std::string& dir) {
  const std::string log = dir + "/ffmpeg.log";
  return tvl::paths::exists(log) ? tvl::test::split_lines(tvl::fs::read_file(log)) : std::vector<std::string>{};
}

// Members are built from top to bottom, and `source` takes its path from `dir`, so `dir` must stay
// above it. Tests set `route.audio` after construction to choose the bytes that the service
// returns.
struct Fixture {
  StubServer stub;
  tvl::test::SynthesisRoute route;
  tvl::test::TempDir dir;
  // A folder of its own, so that the script and its log do not show up in others().
  tvl::test::TempDir tools{"tvl_tools_"};
  std::string source = dir.file("source.wav");
  tvl::providers::local::LocalProviderConfig config;

  Fixture() {
    tvl::test::make_sine_wav(source, 3.0, 24000, 1);
    tvl::test::serve_synthesis(stub, route);
    config = tvl::test::local_service_config(stub.base_url(), "tts", "tvl_tts_v1");
  }
  // A complete request whose range, 0.5 s to 1.5 s, lies inside the three-second source. Tests
  // change one field at a time, so a failure can be put down to that field.
  tvl::local_workflows::LocalSingleTtsRequest cue(const std::string& target) const {
    tvl::local_workflows::LocalSingleTtsRequest r;
    r.text = "Hello there";
    r.output_path = target;
    r.language = "English";
    r.input_path = source;
    r.start = 0.5;
    r.duration = 1.0;
    r.prompt_text = "reference words";
    return r;
  }
  // Folders are listed too, as "out" is in the conversion test. Callers compare whole lists, so
  // the order from files_in counts.
  std::vector<std::string> others() const {  // files beside the source
    std::vector<std::string> names;
    for (const std::string& n : tvl::test::files_in(dir.path())) {
      if (n != "source.wav") names.push_back(n);
    }
    return names;
  }
};

}  // namespace

TEST(LocalSingleTts, WavReplyIsWrittenStraightToTheTarget) {
  Fixture f;
  const std::string reply = tvl::test::tone_bytes(0.4);
  // Both targets get the same bytes, so comparing the file with `reply` shows that nothing was
  // re-encoded on the way.
  f.route.audio = [&](const tvl::test::RecordedRequest&) { return reply; };
  // The upper-case suffix checks that a target ending in .WAV also counts as WAV and needs no
  // conversion.
  for (const std::string name : {"dub_3.wav", "dub_4.WAV"}) {
    // The stub is shared by both passes; without this the second would see two requests.
    f.stub.clear_requests();
    const std::string target = f.dir.file(name);
    tvl::local_workflows::run_local_single_tts(f.config, f.cue(target));
    EXPECT_EQ(tvl::fs::read_file(target), reply) << name;
    auto seen = f.stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The clip is named after the target's stem with a lower-case suffix: dub_4.WAV gives
    // dub_4_local_ref.wav.
    const std::string clip = tvl::paths::splitext(name).first + "_local_ref.wav";
    EXPECT_EQ(tvl::test::form_fields(seen[0]),
              (std::vector<std::string>{"protocol_version=1", "model=m1", "text=Hello there", "language=English",
                                        "response_format=wav", "prompt_text=reference words",
                                        "reference_audio=@" + clip}));
    // The reference is the cue's second of the source, 24 kHz mono 16-bit.
    const std::string ref = tvl::test::form_value(seen[0], "reference_audio");
    EXPECT_EQ(ref.substr(0, 4), "RIFF");
    // After a 44-byte header, 24000 samples of two bytes make 48000 bytes a second, so a
    // one-second clip is about 48044 bytes. The tolerance of 0.01 s is 480 bytes, which leaves
    // room for a slightly longer header.
    EXPECT_NEAR(static_cast<double>(ref.size() - 44) / 48000.0, 1.0, 0.01);
  }
  // Only the targets are left: the clips were removed.
  EXPECT_EQ(f.others(), (std::vector<std::string>{"dub_3.wav", "dub_4.WAV"}));
}

TEST(LocalSingleTts, RepliesInAnotherFormatAreConverted) {
  Fixture f;
  // Raw PCM through the real ffmpeg into a WAV target.
  f.config.response_format = "PCM";
  f.route.audio = [](const tvl::test::RecordedRequest&) { return tvl::test::tone_bytes(0.5, 24000, true); };
  const std::string target = f.dir.file("out/dub_1.wav");
  tvl::fs::make_dirs(f.dir.file("out"));
  tvl::local_workflows::run_local_single_tts(f.config, f.cue(target));
  const tvl::test::WavData wav = tvl::test::read_wav(target);
  EXPECT_EQ(wav.info.samplerate, 24000);
  EXPECT_EQ(wav.info.channels, 1);
  // Half a second at 24000 Hz is 12000 frames; a wrong input rate or channel count would change
  // this number.
  EXPECT_EQ(wav.info.frames, 12000);
  // The target has a folder to itself here, so leftover provider or converted files beside it
  // would be seen.
  EXPECT_EQ(tvl::test::files_in(f.dir.file("out")), std::vector<std::string>{"dub_1.wav"});
  // The format is sent in the case it was configured, although the conversion above had to
  // recognise it as raw PCM.
  EXPECT_EQ(tvl::test::form_value(f.stub.requests().at(0), "response_format"), "PCM");

  // The arguments, with a stand-in ffmpeg (and a fixed reference, so that
  // no reference is cut).
  const std::string fixed = f.dir.file("fixed.wav");
  tvl::fs::write_file_atomic(fixed, std::string(1001, 'r'));
  struct Case {
    std::string format;
    std::string input_options;
  };
  // An mp3 stream describes itself, but raw PCM has no header, so its sample format, rate and
  // channel count must be given. ffmpeg applies such options to the input that follows, hence
  // their place before -i.
  for (const Case& c : {Case{"mp3", ""}, Case{"pcm", "-f s16le -ar 24000 -ac 1 "}}) {
    tvl::test::ToolSwap swap(fake_ffmpeg(f.tools.path(), 0), tvl::runtime::ffprobe_exe());
    tvl::fs::remove_file(f.tools.path() + "/ffmpeg.log");
    f.config.response_format = c.format;
    tvl::local_workflows::LocalSingleTtsRequest r = f.cue(f.dir.file("dub_2.wav"));
    r.fixed_reference_audio = fixed;
    tvl::local_workflows::run_local_single_tts(f.config, r);
    const auto lines = log_lines(f.tools.path());
    ASSERT_EQ(lines.size(), 1u);
    // The temporary names have a varying middle part, so the line is checked piecewise: its start
    // up to dub_2_provider_, the join between the two paths, and the final suffix.
    const std::string head = "-y " + c.input_options + "-protocol_whitelist file -i " + f.dir.path() + "/dub_2_provider_";
    EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("." + c.format + " " + f.dir.path() + "/dub_2_converted_"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), ".wav");
    EXPECT_EQ(tvl::fs::read_file(f.dir.file("dub_2.wav")), "FAKE");
    EXPECT_EQ(f.others(), (std::vector<std::string>{"dub_2.wav", "fixed.wav", "out"}));
  }
  // A target without a suffix is never converted.
  {
    tvl::test::ToolSwap swap(fake_ffmpeg(f.tools.path(), 0), tvl::runtime::ffprobe_exe());
    tvl::fs::remove_file(f.tools.path() + "/ffmpeg.log");
    f.config.response_format = "mp3";
    f.route.audio = [](const tvl::test::RecordedRequest&) { return std::string("ID3mp3bytes"); };
    tvl::local_workflows::LocalSingleTtsRequest r = f.cue(f.dir.file("plain"));
    r.fixed_reference_audio = fixed;
    tvl::local_workflows::run_local_single_tts(f.config, r);
    EXPECT_EQ(tvl::fs::read_file(f.dir.file("plain")), "ID3mp3bytes");
    EXPECT_EQ(log_lines(f.tools.path()), std::vector<std::string>{});
  }
}

// The old target content acts as a marker: it must survive a refused reply, an HTTP error and a
// failed conversion alike.
TEST(LocalSingleTts, FailuresLeaveTheTargetAndNoTemporaries) {
  Fixture f;
  const std::string target = f.dir.file("dub_5.wav");
  tvl::fs::write_file_atomic(target, "OLD");
  const std::string refused = "LOCAL_RESPONSE_INVALID|本地语音服务返回了文本而不是音频。";
  struct Case {
    std::string format;
    int status;          // of the service
    std::string type;    // content type of the reply
    int ffmpeg_status;   // -1: the real ffmpeg
    std::string want;
  };
  const std::vector<Case> cases = {
      {"wav", 200, "application/json", -1, refused},
      {"wav", 200, "text/plain; charset=utf-8", -1, refused},
      {"mp3", 200, "application/json", -1, refused},
      {"wav", 500, "audio/wav", -1, "LOCAL_RESPONSE_INVALID|本地服务请求失败（HTTP 500）。"},
      {"mp3", 200, "audio/mpeg", 1, "LOCAL_RESPONSE_INVALID|本地语音服务返回的音频无法转换为目标格式。"},
      {"mp3", 200, "audio/mpeg", -1, "LOCAL_RESPONSE_INVALID|本地语音服务返回的音频无法转换为目标格式。"},
  };
  for (const Case& c : cases) {
    f.config.response_format = c.format;
    // The body is the same in each case; status, content type, format and ffmpeg make the
    // difference.
    f.stub.on("POST", "/tts/generate", make_reply(c.status, R"({"audio": "none"})", {}, c.type));
    // Held in an optional because rows with -1 keep the real ffmpeg; a swap ends with its pass of
    // the loop.
    std::optional<tvl::test::ToolSwap> swap;
    if (c.ffmpeg_status >= 0) {
      // The stand-in only for the conversion: the reference comes fixed.
      swap.emplace(fake_ffmpeg(f.tools.path(), c.ffmpeg_status), tvl::runtime::ffprobe_exe());
    }
    tvl::local_workflows::LocalSingleTtsRequest r = f.cue(target);
    if (swap) {
      tvl::fs::write_file_atomic(f.dir.file("fixed.wav"), std::string(2000, 'r'));
      r.fixed_reference_audio = f.dir.file("fixed.wav");
    }
    EXPECT_EQ(failure([&] { tvl::local_workflows::run_local_single_tts(f.config, r); }), c.want) << c.format << " " << c.type;
    EXPECT_EQ(tvl::fs::read_file(target), "OLD");
    std::vector<std::string> left = f.others();
    // Once written, fixed.wav stays for later passes. Erasing a name that is absent does nothing,
    // so one comparison serves both kinds of row.
    std::erase(left, "fixed.wav");
    EXPECT_EQ(left, std::vector<std::string>{"dub_5.wav"}) << c.format << " " << c.type;
    if (swap) {
      // The fixed reference belongs to the caller and must not go with the temporaries.
      EXPECT_TRUE(tvl::paths::exists(f.dir.file("fixed.wav")));
    }
  }
}

TEST(LocalSingleTts, ReferenceChoice) {
  Fixture f;
  const std::string target = f.dir.file("dub_6.wav");
  tvl::test::ToolSwap swap(fake_ffmpeg(f.tools.path(), 0), tvl::runtime::ffprobe_exe());
  const std::string no_range = "LOCAL_CAPABILITY_MISMATCH|本地克隆配音缺少参考音频范围。";
  const std::string bad_fixed = "LOCAL_INPUT_INVALID|工程固定参考音频不存在或无效。";
  // This pair sits on either side of the size limit: 1000 bytes is refused, 1001 is accepted.
  tvl::fs::write_file_atomic(f.dir.file("ref1000.wav"), std::string(1000, 'r'));
  tvl::fs::write_file_atomic(f.dir.file("ref1001.wav"), std::string(1001, 'r'));
  struct Case {
    std::string name;
    std::function<void(tvl::local_workflows::LocalSingleTtsRequest&)> change;
    std::string want;
  };
  // A zero or negative duration counts as no range at all. The fixed rows keep a valid source and
  // range, which shows that a bad fixed reference is an error and does not fall back to cutting
  // one.
  const std::vector<Case> cases = {
      {"duration 0", [](auto& r) { r.duration = 0.0; }, no_range},
      {"negative duration", [](auto& r) { r.duration = -1.0; }, no_range},
      {"no start", [](auto& r) { r.start.reset(); }, no_range},
      {"no duration", [](auto& r) { r.duration.reset(); }, no_range},
      {"no source", [](auto& r) { r.input_path.reset(); }, no_range},
      {"empty source", [](auto& r) { r.input_path = ""; }, no_range},
      {"fixed 1000 bytes", [&](auto& r) { r.fixed_reference_audio = f.dir.file("ref1000.wav"); }, bad_fixed},
      {"fixed missing", [&](auto& r) { r.fixed_reference_audio = f.dir.file("none.wav"); }, bad_fixed},
      {"fixed folder", [&](auto& r) { r.fixed_reference_audio = f.tools.path(); }, bad_fixed},
  };
  for (const Case& c : cases) {
    tvl::local_workflows::LocalSingleTtsRequest r = f.cue(target);
    c.change(r);
    EXPECT_EQ(failure([&] { tvl::local_workflows::run_local_single_tts(f.config, r); }), c.want) << c.name;
  }
  EXPECT_EQ(f.stub.request_count(), 0u);
  EXPECT_EQ(log_lines(f.tools.path()), std::vector<std::string>{});

  // A fixed reference of 1001 bytes is sent as it is, without the prompt
  // text, and stays.
  tvl::local_workflows::LocalSingleTtsRequest r = f.cue(target);
  r.fixed_reference_audio = f.dir.file("ref1001.wav");
  tvl::local_workflows::run_local_single_tts(f.config, r);
  auto seen = f.stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(tvl::test::form_value(seen[0], "prompt_text"), "");
  EXPECT_EQ(tvl::test::form_value(seen[0], "reference_audio"), std::string(1001, 'r'));
  EXPECT_TRUE(tvl::paths::exists(f.dir.file("ref1001.wav")));
  // Still no log after a successful run: the fixed reference needs no cut and the WAV reply no
  // conversion.
  EXPECT_EQ(log_lines(f.tools.path()), std::vector<std::string>{});
}

TEST(LocalSingleTts, CutFailuresAndProtocol) {
  Fixture f;
  const std::string target = f.dir.file("dub_7.wav");
  // A source that ffmpeg cannot read.
  tvl::fs::write_file_atomic(f.dir.file("broken.mp4"), "not media");
  tvl::local_workflows::LocalSingleTtsRequest r = f.cue(target);
  r.input_path = f.dir.file("broken.mp4");
  // The real ffmpeg runs here, and its failure on the source is reported as an input error, not as
  // a bad reply.
  EXPECT_EQ(failure([&] { tvl::local_workflows::run_local_single_tts(f.config, r); }),
            "LOCAL_INPUT_INVALID|无法从原视频提取本地配音参考音频。");
  // The wrong protocol is refused before any file is made.
  f.config.protocol = "openai";
  // A fresh cue with the readable source, so that the protocol is the one thing wrong.
  EXPECT_EQ(failure([&] { tvl::local_workflows::run_local_single_tts(f.config, f.cue(target)); }),
            "LOCAL_CAPABILITY_MISMATCH|本地 TTS 仅支持具备参考音频克隆能力的 TVL TTS v1 协议。");
  EXPECT_EQ(f.others(), (std::vector<std::string>{"broken.mp4"}));
  EXPECT_EQ(f.stub.request_count(), 0u);
}
