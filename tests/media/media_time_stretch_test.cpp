/*
 * Checks how audio is measured and how it is stretched to a target length. Measuring takes the
 * audio stream's duration, or the container's when there is no audio stream, and a failure gives
 * no value and prints one line. Stretching measures the input, divides that length by the target
 * to get a speed, and has ffmpeg apply the speed as a chain of tempo filters. Some tests run the
 * real programs on generated files; the others put small scripts in their place, to choose the
 * report or force a failure.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/render_constants.hpp"
#include "media/time_stretch.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/stdout_capture.hpp"


namespace {


using tvl::test::ToolSwap;

}  // namespace

TEST(TempoFilters, FactorLists) {
  struct Case {
    double speed;
    std::vector<double> factors;
  };
  // Each factor lies between 0.5 and 2.0, and together they multiply to the speed: 3.0 becomes 2.0
  // and 1.5, and 0.3 becomes 0.5 and 0.6. Speeds closer to 1 than one percent give no factor at
  // all, as 1.005 does, while 1.01 and 0.99 are kept.
  const Case cases[] = {
      {1.005, {}}, {2.0, {2.0}}, {3.0, {2.0, 1.5}}, {8.0, {2.0, 2.0, 2.0}}, {4.0, {2.0, 2.0}},
      {0.5, {0.5}}, {0.3, {0.5, 0.6}}, {0.25, {0.5, 0.5}}, {1.01, {1.01}}, {0.99, {0.99}}, {1.0, {}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = tvl::media::tempo_filters(c.speed);
    // Stops the test when the lengths differ, since the loop below indexes both lists by the size
    // of one.
    ASSERT_EQ(got.size(), c.factors.size()) << c.speed;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.factors[i]) << c.speed;
  }
  // Each filter reads the label that the one before it wrote: [0] is the input, s0 the first
  // result and s1 the last.
  EXPECT_EQ(tvl::media::tempo_filter_graph({2.0, 1.5}), "[0]atempo=2.0[s0];[s0]atempo=1.5[s1]");
  EXPECT_EQ(tvl::media::tempo_filter_graph({0.5}), "[0]atempo=0.5[s0]");
}

TEST(AudioDuration, RealFiles) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir;
  tvl::test::make_sine_wav(dir.file("a.wav"), 1.5);
  EXPECT_NEAR(*tvl::media::get_audio_duration(dir.file("a.wav")), 1.5, 1e-6);
  // A video-only file measures as its container.
  tvl::test::make_test_video(dir.file("v.mp4"), 1.0, 30, 64, 48, false);
  EXPECT_NEAR(*tvl::media::get_audio_duration(dir.file("v.mp4")), 1.0, 1e-6);
  // A name that looks like an option is still a file.
  tvl::test::make_sine_wav(dir.file("-x.wav"), 0.5);
  {
    // Changes the working directory for this block only and puts it back on leaving, so the bare
    // name "-x.wav" can be passed without a directory in front that would hide its leading dash.
    struct Cwd {
      std::string saved;
      explicit Cwd(const std::string& to) : saved(std::filesystem::current_path()) { std::filesystem::current_path(to); }
      ~Cwd() { std::filesystem::current_path(saved); }
    } cwd(dir.path());
    EXPECT_NEAR(*tvl::media::get_audio_duration("-x.wav"), 0.5, 1e-6);
  }
  // Starts out with a value, so the check below shows that the call itself returned nothing.
  std::optional<double> none = 1.0;
  const auto out = tvl::test::capture_output([&] { none = tvl::media::get_audio_duration(dir.file("missing.wav")); });
  EXPECT_FALSE(none);
  EXPECT_EQ(out.out, "Error probing audio: ffprobe error (see stderr output for detail)\n");
}

TEST(AudioDuration, ReportShapes) {
  tvl::test::TempDir dir;
  const std::string probe = tvl::test::write_fake_tool(dir.path(), "ffprobe", "cat \"$(dirname \"$0\")/report\"");
  // Only ffprobe is replaced; the ffmpeg setting is passed back as it stands.
  ToolSwap swap(tvl::runtime::ffmpeg_exe(), probe);
  struct Case {
    const char* report;
    std::optional<double> value;
    const char* line;
  };
  // The container's duration is used only when there is no audio stream: an audio stream without a
  // duration is an error, even with "9" in the container. A stream without codec_type ahead of the
  // audio one is an error too.
  const Case cases[] = {
      {R"({"streams": [{"codec_type": "video"}, {"codec_type": "audio", "duration": "2.5"}], "format": {}})", 2.5, ""},
      {R"({"streams": [{"codec_type": "audio"}], "format": {"duration": "9"}})", std::nullopt,
       "Error probing audio: 'duration'\n"},
      {R"({"streams": [{"index": 0}, {"codec_type": "audio", "duration": "1"}]})", std::nullopt,
       "Error probing audio: 'codec_type'\n"},
      {R"({"streams": [{"codec_type": "audio", "duration": "abc"}]})", std::nullopt,
       "Error probing audio: could not convert string to float: 'abc'\n"},
      {R"({"streams": [], "format": {"duration": "3.25"}})", 3.25, ""},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.file("report"), std::ios::trunc) << c.report;
    std::optional<double> got;
    const auto out = tvl::test::capture_output([&] { got = tvl::media::get_audio_duration("x.wav"); });
    EXPECT_EQ(got, c.value) << c.report;
    EXPECT_EQ(out.out, c.line) << c.report;
  }
  // Set on top of the first swap with a path that does not exist, so the launch itself fails and
  // the printed line names the executable, not the audio file.
  ToolSwap missing(tvl::runtime::ffmpeg_exe(), dir.file("no-ffprobe"));
  const auto out = tvl::test::capture_output([] { EXPECT_FALSE(tvl::media::get_audio_duration("x.wav")); });
  EXPECT_EQ(out.out, "Error probing audio: [Errno 2] No such file or directory: '" + dir.file("no-ffprobe") + "'\n");
}

// The unreadable duration is quoted as Python's repr() quotes it, whatever
// quotes and backslashes the text holds.
TEST(AudioDuration, UnreadableDurationIsQuotedLikeRepr) {
  tvl::test::TempDir dir;
  const std::string probe = tvl::test::write_fake_tool(dir.path(), "ffprobe", "cat \"$(dirname \"$0\")/report\"");
  ToolSwap swap(tvl::runtime::ffmpeg_exe(), probe);
  struct Case {
    const char* duration;  // JSON text of the "duration" member
    const char* quoted;
  };
  // Single quotes are the rule. A text with an apostrophe and no double quote gets double quotes,
  // and one with both keeps single quotes and escapes the apostrophe. The tab and the backslash
  // are real characters once the JSON is read, and are escaped again in the message.
  const Case cases[] = {
      {R"("it's")", R"("it's")"},
      {R"("say \"hi\"")", R"('say "hi"')"},
      {R"("it's \"x\"")", R"('it\'s "x"')"},
      {R"("C:\\dur")", R"('C:\\dur')"},
      {R"("tab\there")", R"('tab\there')"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.file("report"), std::ios::trunc)
        << R"({"streams": [{"codec_type": "audio", "duration": )" << c.duration << "}]}";
    std::optional<double> got = 1.0;
    const auto out = tvl::test::capture_output([&] { got = tvl::media::get_audio_duration("x.wav"); });
    EXPECT_FALSE(got) << c.duration;
    EXPECT_EQ(out.out, std::string("Error probing audio: could not convert string to float: ") + c.quoted + "\n")
        << c.duration;
  }
}

TEST(AlignAudio, RealStretch) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir;
  tvl::test::make_sine_wav(dir.file("in.wav"), 3.2);
  bool ok = false;
  auto out = tvl::test::capture_output([&] { ok = tvl::media::align_audio(dir.file("in.wav"), dir.file("out.wav"), 2.5); });
  EXPECT_TRUE(ok);
  // The speed is input over target: 3.2 / 2.5 = 1.28, so a factor above 1 shortens the audio.
  EXPECT_NE(out.out.find("Aligning: 3.20s -> 2.50s (Speed Factor: 1.28x)\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("Aligned audio saved to " + dir.file("out.wav") + "\n"), std::string::npos);
  EXPECT_NEAR(*tvl::media::get_audio_duration(dir.file("out.wav")), 2.5, 0.05);

  // Within 1 % of the target: a plain re-encode.
  out = tvl::test::capture_output([&] { ok = tvl::media::align_audio(dir.file("in.wav"), dir.file("same.wav"), 3.2 / 1.005); });
  EXPECT_TRUE(ok);
  // The target was about 3.184 s, a speed of 1.005, which needs no tempo filter; the result
  // therefore keeps the full 3.2 s and does not reach the target.
  EXPECT_NEAR(*tvl::media::get_audio_duration(dir.file("same.wav")), 3.2, 0.01);

  for (double target : {0.0, -1.0}) {
    out = tvl::test::capture_output([&] { ok = tvl::media::align_audio(dir.file("in.wav"), dir.file("x.wav"), target); });
    EXPECT_FALSE(ok);
    // This is the whole output, so the target is refused before any measuring is reported.
    EXPECT_EQ(out.out, "Target duration must be positive.\n");
  }
  out = tvl::test::capture_output([&] { ok = tvl::media::align_audio(dir.file("missing.wav"), dir.file("x.wav"), 1.0); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(out.out,
            "Error probing audio: ffprobe error (see stderr output for detail)\n"
            "Could not determine input audio duration.\n");
}

TEST(AlignAudio, FailuresAndUnusableFactors) {
  tvl::test::TempDir dir;
  // The script takes the duration from the environment at each launch, so setting FAKE_DURATION
  // between calls changes the measured length without a new script.
  const std::string probe = tvl::test::write_fake_tool(
      dir.path(), "ffprobe",
      "printf '{\"streams\": [{\"codec_type\": \"audio\", \"duration\": \"%s\"}]}' \"$FAKE_DURATION\"");
  const std::string ffmpeg = tvl::test::write_fake_tool(dir.path(), "ffmpeg", "exit 1");
  ToolSwap swap(ffmpeg, probe);
  bool ok = true;
  ::setenv("FAKE_DURATION", "2.0", 1);
  auto out = tvl::test::capture_output([&] { ok = tvl::media::align_audio("in.wav", "out.wav", 1.0); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(out.out,
            "Aligning: 2.00s -> 1.00s (Speed Factor: 2.00x)\n"
            "FFmpeg Error: ffmpeg error (see stderr output for detail)\n");
  // A measured length of 0 s (or an overflowing quotient) is refused, not looped on.
  for (const char* d : {"0", "-1", "1e308"}) {
    ::setenv("FAKE_DURATION", d, 1);
    // With a target of 1e-10 the three lengths give a speed of 0, a negative speed and one too
    // large for a double.
    out = tvl::test::capture_output([&] { ok = tvl::media::align_audio("in.wav", "out.wav", 1e-10); });
    EXPECT_FALSE(ok) << d;
    // Only the start of the message is compared, because the factor printed after it differs from
    // case to case.
    EXPECT_EQ(out.out.rfind("Cannot align audio: unusable speed factor ", 0), 0u) << out.out;
  }
  ::unsetenv("FAKE_DURATION");
}
