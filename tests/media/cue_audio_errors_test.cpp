// Regression tests of the cue audio tools and media probes: decoding errors
// worded as the user sees them, frame rates given as JSON numbers, the --ref
// document's line ends, and the combine_cue_audio action end to end through
// the real executable.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alignment/cue_mix.hpp"
#include "main/media_actions.hpp"
#include "media/media_probe.hpp"
#include "media/render_constants.hpp"
#include "media/time_stretch.hpp"
#include "platform/error_text.hpp"
#include "platform/pyjson.hpp"
#include "runtime/tool_paths.hpp"
#include "support/backend_runner.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace al = tvl::alignment;
using tvl::Json;

namespace {

// Checks the exact wording of failures in the cue audio tools, from the lowest layer up to the
// whole program. The first tests call the UTF-8 and probe helpers directly, with ffprobe replaced
// where needed by a script that prints prepared bytes. The next ones call the mixing code in this
// process and compare the text of what it throws. The fixture at the end starts the real
// executable in a temporary folder and searches its standard output for the JSON record between
// markers. Messages, durations and JSON are compared for exact equality, so a change of wording,
// spacing or key order fails here.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using tvl::test::error_of;
using tvl::test::ToolSwap;

}  // namespace

// An error covers the lead byte plus the continuation bytes that were still acceptable, hence
// "byte" for one and "bytes" with a range for more. The second byte has a narrower range after
// some leads: e0 80 would be overlong, ed a0 a surrogate and f4 90 beyond U+10FFFF, so there only
// the lead is reported. Input that stops early gives "unexpected end of data" instead.
TEST(DecodeErrorText, WordedLikeAStrictDecoder) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  const std::string head = "'utf-8' codec can't decode ";
  // Literals such as "\xe4" "A" are split because a hex escape takes every hex digit that follows,
  // and A is one.
  const Case cases[] = {
      {"plain \xe4\xb8\xad text", std::nullopt},
      {"", std::nullopt},
      {"\xff", head + "byte 0xff in position 0: invalid start byte"},
      {"ok\xc0\xaf", head + "byte 0xc0 in position 2: invalid start byte"},
      {"ab\xe4", head + "byte 0xe4 in position 2: unexpected end of data"},
      {"ab\xe4\xb8", head + "bytes in position 2-3: unexpected end of data"},
      {"\xe4" "A", head + "byte 0xe4 in position 0: invalid continuation byte"},
      {"\xe4\xb8" "A", head + "bytes in position 0-1: invalid continuation byte"},
      {"\xe0\x80", head + "byte 0xe0 in position 0: invalid continuation byte"},
      {"\xed\xa0\x80", head + "byte 0xed in position 0: invalid continuation byte"},
      {"\xf0\x90\x80", head + "bytes in position 0-2: unexpected end of data"},
      {"\xf0\x90\x80" "A", head + "bytes in position 0-2: invalid continuation byte"},
      {"\xf4\x90", head + "byte 0xf4 in position 0: invalid continuation byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(tvl::text::utf8_decode_error_text(c.bytes), c.text) << c.bytes;
}

TEST(DecodeErrorText, RefDocumentAndProbeOutput) {
  tvl::test::TempDir dir;
  tvl::main::Options options;
  options.action = "combine_cue_audio";
  options.output = dir.file("mix.wav");
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Line ends are read as in a text file: CR LF and a lone CR count as one LF.
  const Case cases[] = {
      {"[\"\xe4\xb8\xad\", \xff]", "'utf-8' codec can't decode byte 0xff in position 8: invalid start byte"},
      {"[1,\r\n\r\n", "Expecting value: line 3 column 1 (char 5)"},
      {"[\r\n", "Expecting value: line 2 column 1 (char 2)"},
      {"{\"a\": 1,\r}", "Expecting property name enclosed in double quotes: line 2 column 1 (char 9)"},
  };
  for (const Case& c : cases) {
    write_bytes(dir.file("ref.json"), c.bytes);
    options.ref = dir.file("ref.json");
    const Json r = tvl::main::action_combine_cue_audio(options);
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}})) << c.bytes;
  }

  // ffprobe output that is not UTF-8.
  write_bytes(dir.file("report"), "{\"streams\": [], \"format\": {\"duration\": \"1\xff\"}}");
  // The script finds the report beside itself through $0, so neither its arguments nor the working
  // directory matter.
  const std::string probe = tvl::test::write_fake_tool(dir.path(), "ffprobe", "cat \"$(dirname \"$0\")/report\"");
  ToolSwap swap(tvl::runtime::ffmpeg_exe(), probe);
  // Starts with a value, so that an empty result can only come from the call.
  std::optional<double> got = 1.0;
  const auto out = tvl::test::capture_output([&] { got = tvl::media::get_audio_duration("x.wav"); });
  EXPECT_FALSE(got);
  EXPECT_EQ(out.out,
            "Error probing audio: 'utf-8' codec can't decode byte 0xff in position 41: invalid start byte\n");
  // The same bad byte reaches the caller in two ways: the audio probe prints a line and returns
  // nothing, while this one throws the bare message.
  EXPECT_EQ(error_of([] { tvl::media::probe_source_video_duration("x.mp4"); }),
            "'utf-8' codec can't decode byte 0xff in position 41: invalid start byte");
}

TEST(SourceDuration, RatesAndBasesReadFromTheirText) {
  struct Case {
    const char* report;
    double expected;
  };
  // 12345 / (2997/100) and 12345 / (5994/100), not divided by the nearest doubles.
  const Case cases[] = {
      {R"({"streams": [{"codec_type": "video", "nb_frames": 12345, "avg_frame_rate": 29.97}]})", 411.9119119119119},
      {R"({"streams": [{"codec_type": "video", "nb_frames": "12345", "avg_frame_rate": 59.94}]})",
       205.95595595595594},
      {R"({"streams": [{"codec_type": "video", "duration_ts": 3, "time_base": 0.1}]})", 0.3},
      // A truth value is no rational: the container duration.
      {R"({"streams": [{"codec_type": "video", "nb_frames": 30, "avg_frame_rate": true}], "format": {"duration": "4"}})",
       4.0},
  };
  // Equality is exact on purpose. With time_base 0.1, three ticks as the rational 3/10 give 0.3,
  // whereas 3 * 0.1 in doubles gives 0.30000000000000004.
  for (const Case& c : cases) {
    EXPECT_EQ(tvl::media::source_duration_from_report(tvl::pyjson::loads(c.report)), c.expected) << c.report;
  }
}

TEST(CueMixOsErrors, WordedForTheUser) {
  tvl::test::TempDir dir;
  tvl::test::make_silence_wav(dir.file("a.wav"), 0.1);
  write_bytes(dir.file("plain"), "x");
  const Json items = Json::array({Json{{"path", dir.file("a.wav")}, {"offset", 0}}});
  struct Case {
    std::string ffmpeg;
    std::string output;
    std::string error;
  };
  // The first case must get as far as creating the folder "out", since the directory listing after
  // the loop throws if it is absent. In the second, "plain" is a regular file, so no folder can be
  // made below it, and the error names the folder, not the WAV.
  const Case cases[] = {
      {dir.file("no-ffmpeg"), dir.file("out/mix.wav"),
       "[Errno 2] No such file or directory: '" + dir.file("no-ffmpeg") + "'"},
      {tvl::runtime::ffmpeg_exe(), dir.file("plain/sub/mix.wav"), "[Errno 20] Not a directory: '" + dir.file("plain/sub") + "'"},
  };
  for (const Case& c : cases) {
    ToolSwap swap(c.ffmpeg, tvl::runtime::ffprobe_exe());
    std::string got = "<no error>";
    try {
      al::combine_cue_audio(al::decode_cue_mix_request(items, c.output));
    } catch (const std::system_error& e) {
      // system_error derives from std::exception and has to be caught first. The prefix in the
      // other handler makes the right words from the wrong exception type fail too.
      got = e.what();
    } catch (const std::exception& e) {
      got = std::string("<other> ") + e.what();
    }
    EXPECT_EQ(got, c.error);
  }
  // The failed start left no temporary file.
  for (const auto& e : std::filesystem::directory_iterator(dir.file("out"))) ADD_FAILURE() << e.path();
}

// ---------------------------------------------------------------------------
// The action through the executable.

class CombineCueAudioRun : public ::testing::Test {
 protected:
  tvl::test::TempDir work{"tvl_combine_run_"};

  // Each call overwrites items.json. The child's working directory is the folder holding that
  // file, so relative clip and output names both lead there.
  tvl::test::BackendResult run(const std::string& ref_text, const std::vector<std::string>& output) {
    write_bytes(work.file("items.json"), ref_text);
    tvl::test::BackendRequest req;
    req.args = {"--action", "combine_cue_audio", "--json", "--ref", work.file("items.json")};
    req.args.insert(req.args.end(), output.begin(), output.end());
    req.env = {{"TVL_RUNTIME_DIR", work.file("runtime")}};
    req.cwd = work.path();
    return tvl::test::run_backend(req);
  }
  // The markers stand on lines of their own, and the leading newline is part of what is searched
  // for.
  static std::string envelope(const std::string& json) { return "\n__JSON_START__\n" + json + "\n__JSON_END__\n"; }
};

TEST_F(CombineCueAudioRun, ValidationMessages) {
  tvl::test::make_silence_wav(work.file("a.wav"), 0.1);
  const std::string items = tvl::pyjson::dumps(Json::array({Json{{"path", work.file("a.wav")}, {"offset", 0}}}));
  struct Case {
    std::string ref;
    std::vector<std::string> output;
    std::string json;
  };
  // The three refusals are an output extension other than WAV, a boolean offset, which does not
  // count as the number 1, and an empty list. Clips are numbered from 1 in the message.
  const Case cases[] = {
      {items, {"--output", "mix.mp3"}, R"({"success": false, "error": "配音合并输出必须是 WAV 文件"})"},
      {"[{\"path\": \"" + work.file("a.wav") + "\", \"offset\": true}]", {"--output", "mix.wav"},
       R"({"success": false, "error": "第 1 个配音偏移无效"})"},
      {"[]", {"--output", "mix.wav"}, R"({"success": false, "error": "配音合并清单必须包含 1 到 64 个音频片段"})"},
  };
  for (const Case& c : cases) {
    const tvl::test::BackendResult r = run(c.ref, c.output);
    // A refused request still exits with 0; the failure shows only in the JSON.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(envelope(c.json)), std::string::npos) << r.out;
    // The handler answers by itself: no "Error: " record of the dispatcher.
    EXPECT_EQ(r.out.find("Error: "), std::string::npos) << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(work.file("mix.wav")));
}

TEST_F(CombineCueAudioRun, SuccessEnvelope) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::make_sine_wav(work.file("a.wav"), 0.5);
  const std::string items = tvl::pyjson::dumps(Json::array({Json{{"path", "a.wav"}, {"offset", 1.0}}}));
  // A relative output inside a folder that does not exist yet.
  const tvl::test::BackendResult r = run(items, {"--output", "out/../out/mix.wav"});
  EXPECT_EQ(r.exit_code, 0);
  // The reported path is absolute with "out/.." folded away. The duration of 1.5 is the 1.0 offset
  // plus the 0.5 second clip.
  const std::string output = work.file("out/mix.wav");
  EXPECT_NE(r.out.find(envelope(R"({"success": true, "output": ")" + output + R"(", "duration": 1.5})")),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(output));
  // rfind with position 0 returns 0 only if the name starts with the prefix, so this finds
  // leftover temporary files.
  for (const auto& e : std::filesystem::directory_iterator(work.file("out"))) {
    EXPECT_NE(e.path().filename().string().rfind("._tvl_cue_audio_", 0), 0u) << e.path();
  }
}
