/*
 * Checks how ffprobe's JSON becomes a source duration, and a frame count with its rate. The first
 * tests hand values and whole reports straight to the parsers. The fixture's tests put a shell
 * script in ffprobe's place: each writes the JSON files the script will print, probes, and can
 * then count how often the script ran. The last tests make real files with ffmpeg and hold the
 * duration read in the process against the one from ffprobe's own report.
 */
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio_decode.hpp"
#include "media/media_probe.hpp"
#include "media/render_constants.hpp"
#include "media/tools.hpp"
#include "platform/errors.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/test_util.hpp"

using tvl::Json;

using tvl::test::error_of;

TEST(MediaProbe, ParseDuration) {
  struct Case {
    Json value;
    std::optional<double> expected;
  };
  // A value is a number, numeric text with spaces or an exponent, or exactly three parts split by
  // colons: "00:01:02.5" is 0 * 3600 + 1 * 60 + 2.5 = 62.5. Zero, negative values, two or four
  // parts and other JSON types give no value, and no exception.
  const Case cases[] = {
      {"12.5", 12.5},
      {12, 12.0},
      {" 1e1 ", 10.0},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"00:01:02.500000000", 62.5},
      {"1:02", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"N/A", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {"0:0:0", std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tvl::media::parse_duration(c.value), c.expected) << c.value.dump();
}

TEST(MediaProbe, Fractions) {
  EXPECT_EQ(*tvl::media::parse_fraction("30000/1001"), mpq_class(30000, 1001));
  EXPECT_EQ(*tvl::media::parse_fraction(" 60/2 "), mpq_class(30));
  // Decimal text becomes an exact fraction, 2997/100, and not the double nearest to 29.97.
  EXPECT_EQ(*tvl::media::parse_fraction("29.97"), mpq_class(2997, 100));
  EXPECT_EQ(*tvl::media::parse_fraction("-1.5e2"), mpq_class(-150));
  EXPECT_EQ(*tvl::media::parse_fraction(".5"), mpq_class(1, 2));
  // Refused are zero denominators, a missing half, a decimal inside a fraction, an exponent
  // without digits and a lone point.
  for (const char* bad : {"0/0", "1/0", "", "N/A", "a/b", "1/", "/2", "1.5/2", "1e", "."}) {
    EXPECT_FALSE(tvl::media::parse_fraction(bad)) << bad;
  }
  // The length of 300 frames at 30000/1001 a second: 300 * 1001 / 30000 = 10.01.
  EXPECT_EQ(tvl::media::fraction_to_double(mpq_class(300 * 1001, 30000)), 10.01);
  EXPECT_EQ(tvl::media::fraction_to_double(mpq_class(1, 3)), 1.0 / 3.0);
  EXPECT_EQ(tvl::media::fraction_to_double(mpq_class(-2, 3)), -2.0 / 3.0);
  // Ties go to even: 2^53 + 1 is halfway between two doubles.
  EXPECT_EQ(tvl::media::fraction_to_double(mpq_class(mpz_class("9007199254740993"))), 9007199254740992.0);
  // 2^53 + 3 lies halfway between 2^53 + 2 and 2^53 + 4. The even significand belongs to the upper
  // one, so this tie goes up where the one before went down.
  EXPECT_EQ(tvl::media::fraction_to_double(mpq_class(mpz_class("9007199254740995"))), 9007199254740996.0);
}

TEST(MediaProbe, SourceDurationFromReport) {
  struct Case {
    const char* report;
    double expected;
  };
  // The video stream's own duration wins over the container's 99. Without it come the DURATION
  // tag, ticks times time base (900000 / 90000 = 10) or frames over rate (60 / 30 = 2), and the
  // container's duration when none of these can be used, as with a rate of 0/0. An audio stream's
  // 3 s is passed over, and a stream with no type does not hide the video stream after it. Tags
  // given as plain text are read as the duration itself.
  const Case cases[] = {
      {R"({"streams": [{"codec_type": "video", "duration": "12.345000"}], "format": {"duration": "99"}})", 12.345},
      {R"({"streams": [{"codec_type": "video", "tags": {"DURATION": "00:00:12.345000000"}}]})", 12.345},
      {R"({"streams": [{"codec_type": "video", "duration": "N/A", "duration_ts": 0, "nb_frames": "300",)"
       R"( "avg_frame_rate": "30000/1001"}]})",
       10.01},
      {R"({"streams": [{"codec_type": "video", "duration_ts": 900000, "time_base": "1/90000"}]})", 10.0},
      {R"({"streams": [{"codec_type": "video", "nb_frames": "300", "avg_frame_rate": "0/0"}],)"
       R"( "format": {"duration": "7.5"}})",
       7.5},
      {R"({"streams": [{"codec_type": "audio", "duration": "3"}], "format": {"duration": "4.25"}})", 4.25},
      {R"({"streams": [{}, {"codec_type": "video"}], "format": {"duration": "2"}})", 2.0},
      {R"({"streams": [{"codec_type": "video", "duration_ts": "x", "time_base": "1/0", "nb_frames": 60,)"
       R"( "avg_frame_rate": "30/1"}]})",
       2.0},
      {R"({"streams": [{"codec_type": "video", "tags": "00:00:03.0"}]})", 3.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(tvl::media::source_duration_from_report(tvl::pyjson::loads(c.report)), c.expected) << c.report;
  }
  // A duration of zero counts as none, in the stream as well as in the container.
  for (const char* none : {R"({"streams": [{"codec_type": "audio"}]})", R"({})",
                           R"({"streams": [{"codec_type": "video", "duration": "0"}], "format": {"duration": "0"}})"}) {
    EXPECT_EQ(error_of([&] { tvl::media::source_duration_from_report(tvl::pyjson::loads(none)); }), "无法读取源视频时长");
  }
  // Container text that is no number raises a ValueError and not the message for a missing
  // duration.
  EXPECT_THROW(tvl::media::source_duration_from_report(tvl::pyjson::loads(R"({"format": {"duration": "abc"}})")),
               tvl::ValueError);
}

// The contract probes against a stand-in ffprobe that prints the JSON files
// "plain.json" or, when asked to count frames, "counted.json".
class ContractTest : public ::testing::Test {
 protected:
  // Both paths are saved because they are set together; only ffprobe is replaced.
  void SetUp() override {
    saved_ffmpeg_ = tvl::runtime::ffmpeg_exe();
    saved_ffprobe_ = tvl::runtime::ffprobe_exe();
    // Each run first adds a line to "calls". The -count_frames answer comes before the check for
    // "fail", so a "fail" file breaks only the plain run.
    const std::string exe = tvl::test::write_fake_tool(
        dir_.path(), "ffprobe",
        "d=\"$(dirname \"$0\")\"\n"
        "echo x >> \"$d/calls\"\n"
        "for a in \"$@\"; do [ \"$a\" = -count_frames ] && { cat \"$d/counted.json\"; exit 0; }; done\n"
        "[ -f \"$d/fail\" ] && { cat \"$d/fail\" >&2; exit 1; }\n"
        "cat \"$d/plain.json\"");
    tvl::runtime::set_tool_paths(saved_ffmpeg_, exe);
  }
  void TearDown() override { tvl::runtime::set_tool_paths(saved_ffmpeg_, saved_ffprobe_); }
  // Truncating lets a later put replace the script's answer within one test, and the stream closes
  // before the next probe.
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name), std::ios::binary | std::ios::trunc) << text;
  }
  // The total covers the whole test and is not reset between probes; before the first run there is
  // no file and the result is 0.
  int calls() {
    std::ifstream in(dir_.file("calls"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  tvl::test::TempDir dir_;
  std::string saved_ffmpeg_;
  std::string saved_ffprobe_;
};

TEST_F(ContractTest, FrameCountAndRate) {
  put("plain.json", R"({"streams": [{"nb_frames": "300", "avg_frame_rate": "30/1"}]})");
  EXPECT_EQ(tvl::media::probe_video_contract("v.mp4"), (tvl::media::VideoContract{300, "30/1"}));
  // A frame count stated in the file needs one run and no counting.
  EXPECT_EQ(calls(), 1);

  put("plain.json", R"({"streams": [{"nb_frames": "N/A", "avg_frame_rate": "25/1"}]})");
  put("counted.json", R"({"streams": [{"nb_read_frames": "299", "nb_frames": "N/A", "avg_frame_rate": "30000/1001"}]})");
  // "N/A" leads to a second run that counts frames. Count and rate both come from that second
  // report: 30000/1001, not the first one's 25/1.
  EXPECT_EQ(tvl::media::probe_video_contract("v.mkv"), (tvl::media::VideoContract{299, "30000/1001"}));
  // One run from the first probe and two from this one.
  EXPECT_EQ(calls(), 3);

  put("plain.json", R"({"streams": [{"nb_frames": "0", "avg_frame_rate": "30/1"}]})");
  // "0" is a stated count, so it is returned as it is and starts no counting run; the total rises
  // by one only.
  EXPECT_EQ(tvl::media::probe_video_contract("v.mp4"), (tvl::media::VideoContract{0, "30/1"}));
  EXPECT_EQ(calls(), 4);

  put("plain.json", R"({"streams": [{"nb_frames": "10", "r_frame_rate": "25/1"}]})");
  // Without avg_frame_rate, r_frame_rate is used.
  EXPECT_EQ(tvl::media::probe_video_contract("v.mp4"), (tvl::media::VideoContract{10, "25/1"}));
  put("plain.json", R"({"streams": [{"nb_frames": "10", "avg_frame_rate": ""}]})");
  // When neither field gives a rate, the contract carries "0/0".
  EXPECT_EQ(tvl::media::probe_video_contract("v.mp4"), (tvl::media::VideoContract{10, "0/0"}));
}

TEST_F(ContractTest, Assertion) {
  put("plain.json", R"({"streams": [{"nb_frames": "300", "avg_frame_rate": "60/2"}]})");
  // Rates are compared by value, so 60/2 meets the default of 30.
  EXPECT_NO_THROW(tvl::media::assert_exact_video_contract("v.mp4", 300));
  // The message writes the expected rate over 1 but shows the file's rate as reported, unreduced.
  EXPECT_EQ(error_of([] { tvl::media::assert_exact_video_contract("v.mp4", 300, 25); }),
            "视频帧契约不一致: expected=300@25/1, actual=300@60/2");
  put("plain.json", R"({"streams": [{"nb_frames": "299", "avg_frame_rate": "30000/1001"}]})");
  EXPECT_EQ(error_of([] { tvl::media::assert_exact_video_contract("v.mp4", 300, 30); }),
            "视频帧契约不一致: expected=300@30/1, actual=299@30000/1001");
  put("plain.json", R"({"streams": [{"nb_frames": "300", "avg_frame_rate": "0/0"}]})");
  // A rate of 0/0 has no value and so cannot match, even where the frame count does.
  EXPECT_EQ(error_of([] { tvl::media::assert_exact_video_contract("v.mp4", 300); }),
            "视频帧契约不一致: expected=300@30/1, actual=300@0/0");
  put("plain.json", R"({"streams": []})");
  EXPECT_EQ(error_of([] { tvl::media::assert_exact_video_contract("v.mp4", 300); }), "无法核验视频帧数: 缺少视频流");
  // Empty output from a run that exits with 0 is treated like a report without streams.
  put("plain.json", "");
  EXPECT_EQ(error_of([] { tvl::media::assert_exact_video_contract("v.mp4", 300); }), "无法核验视频帧数: 缺少视频流");
  put("fail", "\n  v.mp4: Invalid data found when processing input\nsecond line\n\n");
  // The tool's error text is trimmed at both ends, while the line break inside it stays.
  EXPECT_EQ(error_of([] { tvl::media::probe_video_contract("v.mp4"); }),
            "无法核验视频帧数: v.mp4: Invalid data found when processing input\nsecond line");
}

TEST_F(ContractTest, OnlyTheExactFrameCountPasses) {
  // Fewer or more frames than the target both break the contract.
  struct Case {
    const char* frames;
    std::string error;
  };
  // "<no error>" is what error_of gives when nothing is thrown. Double the count, 600, fails just
  // as one frame more does.
  const std::vector<Case> cases = {
      {"300", "<no error>"},
      {"299", "视频帧契约不一致: expected=300@30/1, actual=299@30/1"},
      {"301", "视频帧契约不一致: expected=300@30/1, actual=301@30/1"},
      {"600", "视频帧契约不一致: expected=300@30/1, actual=600@30/1"},
  };
  for (const Case& c : cases) {
    put("plain.json", std::string(R"({"streams": [{"nb_frames": ")") + c.frames + R"(", "avg_frame_rate": "30/1"}]})");
    EXPECT_EQ(error_of([] { tvl::media::assert_exact_video_contract("v.mp4", 300); }), c.error) << c.frames;
  }
}

TEST(MediaProbeReal, RealFiles) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir;
  const std::string mp4 = dir.file("clip.mp4");
  tvl::test::make_test_video(mp4, 2.0, 30, 64, 48, false);
  EXPECT_EQ(tvl::media::probe_video_contract(mp4), (tvl::media::VideoContract{60, "30/1"}));
  EXPECT_NO_THROW(tvl::media::assert_exact_video_contract(mp4, 60));
  EXPECT_NEAR(tvl::media::probe_source_video_duration(mp4), 2.0, 1e-9);

  // Matroska states no frame count: the frames are counted by decoding.
  const std::string mkv = dir.file("clip.mkv");
  tvl::test::make_test_video(mkv, 1.0, 30, 64, 48, false);
  EXPECT_EQ(tvl::media::probe_video_contract(mkv), (tvl::media::VideoContract{30, "30/1"}));
  EXPECT_NEAR(tvl::media::probe_source_video_duration(mkv), 1.0, 1e-9);

  const std::string wav = dir.file("tone.wav");
  tvl::test::make_sine_wav(wav, 0.5);
  // A WAV file has no video stream, so the frame contract cannot be checked, yet the duration
  // below still comes from the container.
  EXPECT_EQ(error_of([&] { tvl::media::assert_exact_video_contract(wav, 1); }), "无法核验视频帧数: 缺少视频流");
  EXPECT_NEAR(tvl::media::probe_source_video_duration(wav), 0.5, 1e-6);

  const std::string missing = dir.file("missing.mp4");
  // Only the start is compared, since the rest is ffprobe's own wording.
  EXPECT_EQ(error_of([&] { tvl::media::probe_video_contract(missing); }).rfind("无法核验视频帧数: ", 0), 0u);
  EXPECT_EQ(error_of([&] { tvl::media::probe_source_video_duration(missing); }),
            "ffprobe error (see stderr output for detail)");
}

namespace {

// The source duration as the reading of ffprobe's full report gives it.
double duration_of_ffprobe_report(const std::string& path) {
  // The report goes through the same parser as the probe under test, so a difference can only come
  // from the numbers read, not from how they are chosen.
  const tvl::proc::RunResult run = tvl::media::run_tool(
      tvl::media::tool_command(tvl::media::Tool::Ffprobe, {"-show_format", "-show_streams", "-of", "json", path}));
  // A fatal assertion needs a void function, so a failed run is noted here and the parsing goes
  // on.
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  return tvl::media::source_duration_from_report(tvl::pyjson::loads(run.stdout_text));
}

}  // namespace

// The source duration read in the process against ffprobe's report, side
// by side: the same double for files whose video stream states a duration
// (frame rates and start times that do not fall on whole seconds), and
// ffprobe's own reading where the stream states none (Matroska keeps it in
// a tag), where there is no video stream, and where ffprobe is not the
// libraries' build.
TEST(MediaProbeReal, SourceDurationInProcessMatchesFfprobe) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> options;  // ffmpeg output options of a 1.3 s test picture
    bool in_process;                   // the stream states its duration
  } cases[] = {
      {"plain.mp4", {"-r", "30"}, true},
      {"ntsc.mp4", {"-r", "30000/1001"}, true},
      {"late_start.mp4", {"-r", "25", "-output_ts_offset", "0.37"}, true},
      {"with_sound.mov", {"-r", "24", "-c:a", "aac"}, true},
      {"tagged.mkv", {"-r", "30"}, false},
      {"sound_only.wav", {"-vn"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    std::vector<std::string> argv = tvl::media::tool_command(
        tvl::media::Tool::Ffmpeg, {"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=64x48:rate=30:duration=1.3", "-f", "lavfi", "-i",
                                   "sine=duration=1.3", "-c:v", "libx264", "-preset", "ultrafast"});
    // Placed after both inputs and before the path, these act as output options: -r sets the rate
    // of the written file, not of the test picture.
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(path);
    ASSERT_EQ(tvl::media::run_tool(argv).exit_code, 0);
    // This shows which way was taken; the duration check after it would pass either way.
    EXPECT_EQ(tvl::media::probe_video_stream_duration(path).has_value(), c.in_process);
    // Compared for exact equality, so even a difference in the last bit of the double fails.
    EXPECT_EQ(tvl::media::probe_source_video_duration(path), duration_of_ffprobe_report(path));
  }
  const std::string plain = dir.file("plain.mp4");
  const double expected = duration_of_ffprobe_report(plain);
  // The script hands its arguments to the real ffprobe, so the reports stay the same while the
  // configured program is another file. The real path is put into the script before the swap; read
  // afterwards, it would make the script call itself.
  tvl::test::ToolSwap swap(tvl::runtime::ffmpeg_exe(),
                           tvl::test::write_fake_tool(dir.path(), "probe",
                                                      "exec '" + tvl::runtime::ffprobe_exe() + "' \"$@\""));
  // With that program set, the reading in the process declines, and the duration below has to come
  // from running the tool.
  EXPECT_FALSE(tvl::media::probe_video_stream_duration(plain));
  EXPECT_EQ(tvl::media::probe_source_video_duration(plain), expected);
}
