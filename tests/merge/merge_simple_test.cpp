/*
 * Checks that dubbed cue files are mixed onto a source video and that the result is written as an
 * MP4, from the limiter and the mix buffer up to the merge action of the real executable. The
 * fixture makes one short video and two sine cues, and builds a request that the tests alter
 * before running it through a wrapper that catches both printed text and exceptions. Much of what
 * is tested is order: printed lines must follow the cue list although cues are prepared ahead on
 * other threads and the mux starts early. Failure tests also look at the disk, where old outputs
 * must survive and temporary files must be gone. The executable tests put a shell script in front
 * of ffmpeg to watch or disturb the final mux.
 */
#include <sndfile.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_probe.hpp"
#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "main/merge_actions.hpp"
#include "main/render_settings.hpp"
#include "merge/merge_entry.hpp"
#include "merge/mix_wav.hpp"
#include "merge/simple_mix.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "media/tools.hpp"
#include "platform/process.hpp"
#include "runtime/tool_paths.hpp"
#include "support/backend_runner.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {

using tvl::Json;
using tvl::alignment::decode_cue_list;
using tvl::subtitles::decode_subtitle_style;
using namespace tvl::merge;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// MD5 of a file's first video stream, copied out bit for bit.
std::string video_stream_md5(const std::string& path) {
  // With "-c copy" the hash covers the encoded packets, not decoded pictures, so a re-encode
  // changes it even when the picture looks the same. The "-" target sends the hash to standard
  // output.
  const auto r = tvl::media::run_tool(tvl::media::tool_command(tvl::media::Tool::Ffmpeg, {"-v", "error", "-i", path, "-map", "0:v:0", "-c", "copy", "-f",
                                 "md5", "-"}));
  // EXPECT is needed here: gtest's ASSERT macros return without a value, so they don't compile in
  // a function that returns a string.
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return r.stdout_text;
}

// Gives one codec name a line, in stream order, so "h264\naac\n" means exactly two streams with
// the video first.
std::string codecs(const std::string& path) {
  return tvl::media::run_tool(tvl::media::tool_command(tvl::media::Tool::Ffprobe, {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path}))
      .stdout_text;
}

TEST(MergeSimpleMix, SoftLimiter) {
  // Samples up to 0.9 in size pass unchanged, and the range from 0.9 to the peak is squeezed into
  // 0.9 to 0.99. With peak 1.5, 1.2 becomes 0.9 + (1.2 - 0.9) / (1.5 - 0.9) * 0.09 = 0.945, and
  // 0.95 becomes 0.9075. The sign is kept.
  std::vector<float> loud = {1.5f, 1.2f, -1.2f, 0.95f, 0.5f, -0.9f, 0.0f};
  // The limiter changes the vector in place and returns the peak measured before limiting, so 1.5
  // is expected although the loudest sample is 0.99 afterwards.
  tvl::test::Captured out = tvl::test::capture_output([&] { EXPECT_DOUBLE_EQ(apply_soft_limiter(loud), 1.5); });
  EXPECT_EQ(out.out, "[Mixer] Peak 1.50 > 1.0, applying soft limiter.\n");
  const std::vector<float> want = {0.99f, 0.945f, -0.945f, 0.9075f, 0.5f, -0.9f, 0.0f};
  ASSERT_EQ(loud.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(loud[i], want[i], 1e-6) << i;

  // A peak of 0.98 is above the 0.9 knee but below the 0.99 trigger. The samples must then stay
  // bit for bit the same, hence the exact comparison below.
  std::vector<float> quiet = {0.98f, -0.5f};
  out = tvl::test::capture_output([&] { apply_soft_limiter(quiet); });
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(quiet, (std::vector<float>{0.98f, -0.5f}));
}

TEST(MergeSimpleMix, SoftLimiterTriggersOnlyAboveItsThreshold) {
  // Peaks on both sides of the 0.99 trigger, the ones between it and full
  // scale included.
  struct Case {
    const char* name;
    std::vector<float> samples;
    // The slope depends on the peak of the whole buffer, so 0.95 ends differently from case to
    // case: with peak 0.994 it becomes 0.9 + 0.05 / 0.094 * 0.09 = 0.9478723, with peak 1.0 it
    // becomes 0.945.
    std::vector<float> want;
    // The peak is printed with two decimals, so 0.994 shows as 0.99. An empty text means the
    // limiter must print nothing.
    std::string log;
  };
  const std::vector<Case> cases = {
      {"0.994: between the trigger and full scale", {0.994f, 0.95f, -0.5f}, {0.99f, 0.9478723f, -0.5f},
       "[Mixer] Peak 0.99 > 1.0, applying soft limiter.\n"},
      {"exactly full scale", {-1.0f, 0.95f, 0.9f}, {-0.99f, 0.945f, 0.9f},
       "[Mixer] Peak 1.00 > 1.0, applying soft limiter.\n"},
      {"0.985: below the trigger", {0.985f, -0.95f}, {0.985f, -0.95f}, ""},
  };
  for (const Case& c : cases) {
    // The limiter works in place, so each case, being const, is copied first.
    std::vector<float> samples = c.samples;
    const tvl::test::Captured out = tvl::test::capture_output([&] { apply_soft_limiter(samples); });
    EXPECT_EQ(out.out, c.log) << c.name;
    ASSERT_EQ(samples.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(samples[i], c.want[i], 1e-6) << c.name << " " << i;
  }
}

TEST(MergeSimpleMix, BufferSizesAndPlacement) {
  // The count is seconds times 44100 plus one extra frame: 10 s gives 441000 + 1. Even a length of
  // zero therefore gives a buffer of one frame.
  EXPECT_EQ(mix_frame_count(10.0), 441001);
  EXPECT_EQ(mix_frame_count(0.0), 1);
  // Five frames hold ten floats, because left and right samples are interleaved. Frame 3 begins at
  // index 6, and only two of the three frames added there fit.
  MixBuffer mix(5);
  add_into(mix, 3, {1, 2, 3, 4, 5, 6});  // three frames from frame 3: the last is cut
  EXPECT_EQ(mix.samples, (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  // Adding sums onto what is already there: index 8 held 3 from the first call and becomes 4.
  // Overlapping cues are mixed this way, not overwritten.
  add_into(mix, 4, {1, 1});
  EXPECT_EQ(mix.samples[8], 4.0f);
}

// Gives each test a fresh source video, two cue files and private folders. Outputs go to one
// folder and temporary mix files to another, so a test can list the second to prove that nothing
// was left behind.
class SimpleMerge : public ::testing::Test {
 protected:
  tvl::test::TempDir dir{"tvl_merge_"};
  tvl::test::TempDir scratch{"tvl_merge_tmp_"};
  // Must be declared after scratch, whose path it uses, since members are built in declaration
  // order. They are destroyed in reverse, so this object goes before the folder it points to.
  tvl::test::ScopedEnv tmpdir{"TMPDIR", scratch.path().c_str()};
  std::string video = dir.file("source.mp4");
  std::string cue0 = dir.file("dub0.wav");
  std::string cue1 = dir.file("dub1.wav");

  void SetUp() override {
    // The source lasts 3 seconds at 160x120. Other tests rely on both: cues from 5.0 s on count as
    // after the end, and the subtitle canvas is 160x120.
    tvl::test::make_test_video(video, 3.0, 30, 160, 120, true);
    // The cues differ in sample rate and channel count on purpose, so the mixer has to bring both
    // to 44100 Hz stereo.
    tvl::test::make_sine_wav(cue0, 0.6, 24000, 1, 330);
    tvl::test::make_sine_wav(cue1, 1.5, 44100, 2, 550);
  }

  // The slot can be given by an end or by a duration. Cue 0 has 0.7 s for 0.6 s of sound and fits;
  // cue 1 has 0.8 s for 1.5 s and must be shortened.
  Json cues() const {
    return Json::array({{{"start", 0.5}, {"end", 1.2}, {"path", cue0}, {"text", "first line"}},
                        {{"start", 1.5}, {"duration", 0.8}, {"path", cue1}, {"text", "second"}}});
  }

  // Holds one merge's outcome. A merge can fail in two ways, and they stay distinct here:
  // returning false leaves the error at "<no error>", while an exception puts its text there and
  // leaves ok false.
  struct Run {
    bool ok = false;
    std::string error = "<no error>";
    std::string out;
  };
  // The exception is caught inside the captured block, so the lines printed before the failure are
  // still returned and can be checked together with the error.
  Run merge(MergeRequest request) {
    Run r;
    r.out = tvl::test::capture_output([&] {
              try {
                r.ok = merge_audios_to_video(request);
              } catch (const std::exception& e) {
                r.error = e.what();
              }
            }).out;
    return r;
  }
  // Sets the video, the cues and the output only; the other fields keep their defaults. Tests
  // change the returned copy before calling merge.
  MergeRequest request(const std::string& output) const {
    MergeRequest r;
    r.video_path = video;
    r.audio_segments = decode_cue_list(cues());
    r.output_path = output;
    return r;
  }
};

TEST_F(SimpleMerge, StreamCopiedPictureWithoutSubtitles) {
  const std::string out = dir.file("dubbed.mp4");
  const Run r = merge(request(out));
  ASSERT_TRUE(r.ok) << r.error << r.out;
  // Equal packet hashes prove that the picture was copied and not encoded again, which is what a
  // merge without subtitles promises.
  EXPECT_EQ(video_stream_md5(out), video_stream_md5(video));
  EXPECT_EQ(codecs(out), "h264\naac\n");
  EXPECT_EQ(tvl::media::probe_video_contract(out), tvl::media::probe_video_contract(video));
  // These lines are looked up one by one, so their order is not tested here. The sample count
  // follows the buffer rule: 3 s * 44100 + 1 = 132301.
  for (const char* line : {"[Render] profile=balanced, threads=", "[Mixer] Initialized buffer: 3.00s (132301 samples)\n",
                           "[Mixer] Processing segment 0: ", " (Start: 0.5s)\n", "[Mixer] Processing segment 1: ",
                           "[Mixer] Segment 1 dynamically aligned: 1.50s -> 0.80s\n", "[PROGRESS] 50\n",
                           "[PROGRESS] 100\nFinal video saved to "}) {
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
  }
  EXPECT_FALSE(contains(r.out, "[Subtitles]"));
  EXPECT_EQ(tvl::test::files_in(scratch.path()), std::vector<std::string>{});  // no mix or cue files left
  EXPECT_FALSE(tvl::test::has_file_with_suffix(dir.path(), "_render_tmp.mp4"));
}

TEST_F(SimpleMerge, SubtitlesReencodeThePictureOnce) {
  MergeRequest req = request(dir.file("subtitled.mkv"));  // another extension still gets MP4 data
  // Burning text into the picture rules out a stream copy, so the hash must differ from the
  // source's while the probed video contract stays the same.
  req.subtitle_style = decode_subtitle_style(tvl::pyjson::loads(R"({"enabled": true, "fontSize": 40})"));
  // An empty strategy turns off fitting to the slot: cue 1 is still 1.5 s long for 0.8 s, yet no
  // alignment line may appear.
  req.strategy = tvl::main::decode_strategy("");  // no stretching
  const Run r = merge(req);
  ASSERT_TRUE(r.ok) << r.error << r.out;
  EXPECT_TRUE(contains(r.out, "[Subtitles] Canvas 160x120\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "dynamically aligned"));
  EXPECT_NE(video_stream_md5(req.output_path), video_stream_md5(video));
  EXPECT_EQ(tvl::media::probe_video_contract(req.output_path), tvl::media::probe_video_contract(video));
  const auto format = tvl::media::run_tool(tvl::media::tool_command(tvl::media::Tool::Ffprobe, {"-v", "error", "-show_entries", "format=format_name", "-of",
                                      "csv=p=0", req.output_path}));
  EXPECT_TRUE(contains(format.stdout_text, "mp4")) << format.stdout_text;
  // Temporary outputs in the target folder have names that begin with an underscore, so none may
  // remain after the merge.
  for (const std::string& name : tvl::test::files_in(dir.path())) EXPECT_NE(name.rfind("_", 0), 0u) << name;
}

TEST_F(SimpleMerge, BackgroundLimiterAndSkippedCues) {
  const std::string loud = dir.file("loud.wav");
  // A square wave of 0.9, flipping sign every 50 values. With a voice gain of 3.0 it reaches 2.7,
  // far enough over full scale to set off the limiter.
  tvl::test::write_wav(loud, 44100, 44100, 2, SF_FORMAT_PCM_16, [](std::size_t k) { return (k / 50) % 2 ? 0.9f : -0.9f; });
  MergeRequest req = request(dir.file("mixed.mp4"));
  // One cue mixes, one starts after the 3 s video and one has no file. A single good cue is enough
  // for the merge to succeed, and the other two are only reported.
  req.audio_segments = decode_cue_list(Json::array({{{"start", 0.0}, {"path", loud}, {"text", ""}},
                                                    {{"start", 5.0}, {"path", cue0}},
                                                    {{"start", 1.0}, {"path", dir.file("missing.wav")}}}));
  req.bgm_path = cue1;
  req.bgm_volume = std::nan("");  // a gain that is no number falls back to 0.3
  req.tts_volume = 3.0;
  const Run r = merge(req);
  ASSERT_TRUE(r.ok) << r.error << r.out;
  // The peak is matched only as "2.7", because the background track may add a little to the 0.9 *
  // 3.0 of the voice.
  for (const std::string& line :
       {std::string("[Mixer] Mixing BGM track: ") + cue1 + " (volume: 0.3)\n", std::string("[Mixer] BGM mixed: 1.50s\n"),
        std::string("[Mixer] Peak 2.7"), std::string(" > 1.0, applying soft limiter.\n"),
        std::string("[Mixer] Warning: Segment 1 starts after video ends. Skipping.\n"),
        // Work done ahead on other threads still reports in list order.
        "[Mixer] Processing segment 2: " + dir.file("missing.wav") +
            " (Start: 1.0s)\nError probing audio: ffprobe error (see stderr output for detail)\n"
            "[Mixer] Error processing segment " + dir.file("missing.wav") + ": ffmpeg error (see stderr output for detail)\n"}) {
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
  }
  // A background file that does not exist is passed over without a line and without failing the
  // merge.
  req.bgm_path = dir.file("no_such_bgm.wav");
  req.audio_segments = decode_cue_list(cues());
  const Run quiet = merge(req);
  EXPECT_TRUE(quiet.ok);
  EXPECT_FALSE(contains(quiet.out, "BGM"));
}

TEST_F(SimpleMerge, ManyCuesReportInListOrder) {
  MergeRequest req = request(dir.file("many.mp4"));
  Json cues = Json::array();
  // The files of cues 1, 4, 7, 10 and 13 are missing. The failures are spread among good cues so
  // that a line printed when a worker finishes, instead of at the cue's turn, would break the
  // order. The last cue starts at 2.6 s, still inside the video.
  for (int i = 0; i < 14; ++i) {
    const std::string path = i % 3 == 1 ? dir.file("gone" + std::to_string(i) + ".wav") : cue0;
    cues.push_back({{"start", 0.2 * i}, {"end", 0.2 * i + 0.5}, {"path", path}});
  }
  req.audio_segments = decode_cue_list(cues);
  const Run r = merge(req);
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::string> mixer;
  for (const std::string& line : tvl::test::split_lines(r.out)) {
    // Alignment lines are left out: the 0.6 s file is longer than its 0.5 s slot, and only the
    // order of processing and error lines matters here.
    if (line.rfind("[Mixer] Processing", 0) == 0 || line.rfind("[Mixer] Error", 0) == 0 ||
        line.rfind("Error probing", 0) == 0) {
      mixer.push_back(line);
    }
  }
  std::vector<std::string> want;
  for (int i = 0; i < 14; ++i) {
    const std::string path = i % 3 == 1 ? dir.file("gone" + std::to_string(i) + ".wav") : cue0;
    // The start is printed in Python's shortest exact form, so 0.2 * 3 shows as
    // 0.6000000000000001. Building the expected text from the same product keeps the two equal.
    want.push_back("[Mixer] Processing segment " + std::to_string(i) + ": " + path + " (Start: " +
                   tvl::num::py_float_repr(0.2 * i) + "s)");
    if (i % 3 == 1) {
      want.push_back("Error probing audio: ffprobe error (see stderr output for detail)");
      want.push_back("[Mixer] Error processing segment " + path + ": ffmpeg error (see stderr output for detail)");
    }
  }
  EXPECT_EQ(mixer, want);
  EXPECT_EQ(tvl::test::files_in(scratch.path()), std::vector<std::string>{});
}

// Covers how the render profile is chosen and that a merge leaves the environment variable as it
// found it. Each case fails early on purpose, so no video is rendered to see the first line.
TEST_F(SimpleMerge, ProfileScopeAndEarlyAnswers) {
  struct Case {
    // The environment variable's value before the merge; no value means it is unset.
    std::optional<std::string> before;
    std::optional<std::string> requested;
    std::optional<std::string> strategy;
    bool empty_cues;  // exact-timeline cases: a missing source instead
    std::string line;
    std::string error;
  };
  // A known requested name beats the variable, and case and surrounding spaces don't matter: "
  // FAST " gives fast. An unknown name such as "turbo" gives balanced. An empty request falls back
  // to the variable, here compatible.
  const std::vector<Case> cases = {
      {"fast", "compatible", "auto_speedup", true, "[Render] profile=compatible, threads=2, preset=veryfast, rife_workers=1:1:1", "<no error>"},
      {std::nullopt, " FAST ", "auto_speedup", true, "[Render] profile=fast, ", "<no error>"},
      {std::nullopt, "turbo", "auto_speedup", true, "[Render] profile=balanced, ", "<no error>"},
      {"compatible", "", "auto_speedup", true, "[Render] profile=compatible, ", "<no error>"},
      {std::nullopt, "fast", "freeze_frame", false, "[Render] profile=fast, ",
       "视频合并异常: 高级合并异常: ffprobe error (see stderr output for detail)"},
      {"balanced", "fast", "rife", false, "[Render] profile=fast, ",
       "视频合并异常: 高级合并异常: ffprobe error (see stderr output for detail)"},
  };
  for (const Case& c : cases) {
    // Has to come before the request is built, because the variable is read while decoding the
    // profile below.
    tvl::test::ScopedEnv env(std::string(tvl::media::RENDER_PROFILE_ENV), c.before);
    MergeRequest req = request(dir.file("unused.mp4"));
    req.profile_variable = tvl::main::render_profile_variable();
    req.render = tvl::main::decode_render_profile(c.requested, req.profile_variable);
    req.strategy = tvl::main::decode_strategy(c.strategy.value_or(""));
    if (c.empty_cues) req.audio_segments = decode_cue_list(Json::array());
    if (!c.empty_cues) req.video_path = dir.file("missing.mp4");
    const Run r = merge(req);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    // A search that must match at position 0 tests that the output starts with the profile line,
    // so it comes before any failure message.
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
    if (c.empty_cues) {
      EXPECT_TRUE(contains(r.out, "\nNo audio segments provided.\n")) << r.out;
    }
    // Read while the scoped setting is still active, so a merge that changed the variable and did
    // not put it back would show here.
    const char* after = std::getenv(std::string(tvl::media::RENDER_PROFILE_ENV).c_str());
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, c.before);
  }
}

TEST_F(SimpleMerge, FailuresAndTheirMessages) {
  const std::string broken = dir.file("broken.mp4");
  // The file exists but is no video, so the failure comes from probing it and not from opening a
  // missing path.
  tvl::fs::write_file_atomic(broken, std::string(4096, 'x'));
  MergeRequest req = request(dir.file("out.mp4"));
  req.video_path = broken;
  Run r = merge(req);
  EXPECT_FALSE(r.ok);
  // A failed probe makes the merge return false without an exception; the reason is only in the
  // printed text. A cue without a path, further down, does throw, and its reason is both printed
  // and thrown.
  EXPECT_EQ(r.error, "<no error>");
  EXPECT_TRUE(contains(r.out, "Error probing video duration: ffprobe error (see stderr output for detail)\n")) << r.out;

  req = request(dir.file("out.mp4"));
  req.audio_segments = decode_cue_list(Json::array({{{"start", 1.0}}}));
  r = merge(req);
  EXPECT_EQ(r.error, "视频合并异常: 'path'");
  EXPECT_TRUE(contains(r.out, "Error merging video: 'path'\n")) << r.out;
  EXPECT_FALSE(tvl::paths::exists(dir.file("out.mp4")));
}

// A cue's start or path that cannot be read ends the merge when the mix
// reaches that cue: after the source's probe and the lines of the cues
// before it. A slot that cannot be read only leaves that cue out. A source
// that cannot be probed comes before every cue error.
TEST_F(SimpleMerge, CueErrorsComeWhereTheMixReachesThem) {
  // Serves as cue 0 in each case. Its processing line marks how far the mix got before the second
  // cue caused trouble.
  const Json good = {{"start", 0.5}, {"path", cue0}};
  struct Case {
    Json second;
    bool probed_source;
    bool ok;
    std::string error;
    std::string line;  // printed in order after cue 0's line
  };
  // In turn: an unreadable start, a cue that is a number instead of an object, an unreadable
  // duration, and an unreadable start with a broken source. The third succeeds because only the
  // slot is bad, so just that cue is dropped and cue 0 still counts as mixed.
  const Case cases[] = {
      {{{"start", "soon"}, {"path", 5}}, true, false, "视频合并异常: could not convert string to float: 'soon'",
       "Error merging video: could not convert string to float: 'soon'\n"},
      {7, true, false, "视频合并异常: 'int' object is not subscriptable",
       "Error merging video: 'int' object is not subscriptable\n"},
      {{{"start", 1}, {"duration", "x"}, {"path", cue1}}, true, true, "<no error>",
       "[Mixer] Error processing segment " + cue1 + ": could not convert string to float: 'x'\n"},
      {{{"start", "soon"}}, false, false, "<no error>", "Error probing video duration: "},
  };
  for (const Case& c : cases) {
    MergeRequest req = request(dir.file("out.mp4"));
    if (!c.probed_source) {
      req.video_path = dir.file("broken.mp4");
      tvl::fs::write_file_atomic(req.video_path, std::string(4096, 'x'));
    }
    req.audio_segments = decode_cue_list(Json::array({good, c.second}));
    const Run r = merge(req);
    EXPECT_EQ(r.ok, c.ok) << r.out;
    EXPECT_EQ(r.error, c.error) << r.out;
    const std::size_t first = r.out.find("[Mixer] Processing segment 0: ");
    const std::size_t line = r.out.find(c.line);
    ASSERT_NE(line, std::string::npos) << c.line << "\n" << r.out;
    // With a good source the order must be buffer, cue 0, then the second cue's line. With a
    // broken one the mix must not have begun, so no processing line may exist even though the cue
    // list holds an error too.
    if (c.probed_source) {
      EXPECT_LT(r.out.find("[Mixer] Initialized buffer: "), first) << r.out;
      EXPECT_LT(first, line) << r.out;
    } else {
      EXPECT_EQ(first, std::string::npos) << r.out;
    }
    EXPECT_EQ(tvl::paths::exists(dir.file("out.mp4")), c.ok);
    // Without this the next case's existence check could see the output of this one.
    tvl::fs::remove_all(dir.file("out.mp4"));
  }
}

TEST_F(SimpleMerge, NoCueMixedIsAFailureAndPublishesNothing) {
  const std::string garbage = dir.file("garbage.wav");
  tvl::fs::write_file_atomic(garbage, std::string(2048, 'g'));
  const std::string missing = dir.file("missing.wav");
  const std::string ffmpeg_failed = "ffmpeg error (see stderr output for detail)";
  struct Case {
    const char* what;
    Json cues;
    std::string error;  // empty: the merge succeeds
    std::string line;   // written either way
  };
  // The merge fails when nothing was mixed and at least one cue failed. Cues that start after the
  // end are skipped, not failed, so a list of only such cues succeeds. The error gives the total
  // count and the list index of the first failure: in the second case cue 0 is skipped, so segment
  // 1 is named.
  const std::vector<Case> cases = {
      {"every file missing or unreadable",
       Json::array({{{"start", 0.2}, {"path", missing}}, {{"start", 1.0}, {"path", garbage}}}),
       "视频合并异常: 所有配音片段都未能混音（共 2 段），第一个失败的是片段 0 (" + missing + "): " + ffmpeg_failed,
       "[Mixer] Error processing segment " + garbage + ": " + ffmpeg_failed + "\n"},
      {"one cue after the end, the other failed",
       Json::array({{{"start", 7.0}, {"path", cue0}}, {{"start", 1.0}, {"path", garbage}}}),
       "视频合并异常: 所有配音片段都未能混音（共 2 段），第一个失败的是片段 1 (" + garbage + "): " + ffmpeg_failed,
       "Error merging video: 所有配音片段都未能混音（共 2 段）"},
      {"every cue after the end is skipped, not failed",
       Json::array({{{"start", 7.0}, {"path", cue0}}, {{"start", 9.0}, {"path", cue1}}}),
       "", "[Mixer] Warning: Segment 1 starts after video ends. Skipping.\n"},
      {"one of three mixed, one failed, one after the end",
       Json::array({{{"start", 0.2}, {"path", missing}}, {{"start", 1.0}, {"path", cue0}}, {{"start", 9.0}, {"path", cue1}}}),
       "", "[Mixer] Warning: 1 of 3 segments could not be mixed.\n"},
  };
  for (const Case& c : cases) {
    const std::string out = dir.file("kept.mp4");
    // An older file stands at the target before each case, so a failed merge can be shown to leave
    // it alone and a good one to replace it.
    tvl::fs::write_file_atomic(out, "old content");
    MergeRequest req = request(out);
    req.audio_segments = decode_cue_list(c.cues);
    req.subtitle_style = decode_subtitle_style(tvl::pyjson::loads(R"({"enabled": true})"));
    const Run r = merge(req);
    EXPECT_EQ(r.ok, c.error.empty()) << c.what << r.out;
    EXPECT_EQ(r.error, c.error.empty() ? "<no error>" : c.error) << c.what;
    EXPECT_TRUE(contains(r.out, c.line)) << c.what << "\n" << r.out;
    if (!c.error.empty()) {
      EXPECT_EQ(tvl::fs::read_file(out), "old content") << c.what;
      // The 50 mark is reported once the mix is done, so its absence shows that the merge stopped
      // before the final render was reported.
      EXPECT_FALSE(contains(r.out, "[PROGRESS] 50")) << c.what << r.out;
    } else {
      EXPECT_EQ(codecs(out), "h264\naac\n") << c.what;
    }
    EXPECT_EQ(tvl::test::files_in(scratch.path()), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(tvl::test::has_file_with_suffix(dir.path(), "_render_tmp.mp4")) << c.what;
  }
}

// The lines that follow the mix through the cue list, in order.
std::vector<std::string> cue_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : tvl::test::split_lines(out)) {
    for (const char* start : {"[Mixer] Processing segment ", "[Mixer] Warning: Segment ", "[Mixer] Segment ",
                              "[Mixer] Initialized buffer", "Error merging video: ", "Error probing video duration: "}) {
      // No line can match two of these prefixes, so it is added at most once. The buffer line is
      // cut to its prefix because the length and sample count in it are not the subject here.
      if (line.rfind(start, 0) == 0) lines.push_back(line.rfind("[Mixer] Initialized", 0) == 0 ? start : line);
    }
  }
  return lines;
}

// More cues than the mix prepares at a time (the source is probed while the
// first ones are prepared): the lines, the skipped cues and the error that
// ends the merge are those of one window of cues after another.
TEST_F(SimpleMerge, CuesPreparedAheadReportAsOneWindowAfterAnother) {
  // On-time cues start 0.07 s apart, so even the last, at 39 * 0.07 = 2.73 s, is inside the 3 s
  // video.
  constexpr int kCues = 40;
  struct Case {
    const char* what;
    std::vector<int> after_the_end;  // cues that start after the video
    // In the broken source case this is set as well, which shows that the probe failure wins over
    // an error in the cue list.
    int bad_start;                   // a cue whose start cannot be read; -1: none
    bool broken_source;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"skipped cues in the first windows and later", {3, 14, 31}, -1, false, "<no error>"},
      {"a cue that ends the merge beyond the first window", {5}, 30, false,
       "视频合并异常: could not convert string to float: 'soon'"},
      {"a source that cannot be probed comes first", {}, 30, true, "<no error>"},
  };
  tvl::fs::write_file_atomic(dir.file("broken.mp4"), std::string(4096, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json cues = Json::array();
    std::vector<std::string> want;
    // The buffer is sized from the probed length, so its line is expected first, and not at all
    // when the probe fails.
    if (!c.broken_source) want.push_back("[Mixer] Initialized buffer");
    for (int i = 0; i < kCues; ++i) {
      const bool late = std::find(c.after_the_end.begin(), c.after_the_end.end(), i) != c.after_the_end.end();
      // Late cues start at 5.0 + i, well past the end. The slot is 0.3 s for 0.6 s of sound, so
      // each cue on time also prints an alignment line.
      const double start = late ? 5.0 + i : 0.07 * i;
      Json cue = {{"start", start}, {"end", start + 0.3}, {"path", cue0}};
      if (i == c.bad_start) cue["start"] = "soon";
      cues.push_back(cue);
      // With a broken source the cues are still built, but none of them may print anything.
      if (c.broken_source) continue;
      if (i == c.bad_start) {
        want.push_back("Error merging video: could not convert string to float: 'soon'");
        // The bad cue is already in the list, which ends with it at 31 entries. Nothing is
        // expected after its error line.
        break;
      }
      want.push_back("[Mixer] Processing segment " + std::to_string(i) + ": " + cue0 + " (Start: " +
                     tvl::num::py_float_repr(start) + "s)");
      // A late cue still prints its processing line first and then the warning, so both kinds of
      // cue give two lines.
      want.push_back(late ? "[Mixer] Warning: Segment " + std::to_string(i) + " starts after video ends. Skipping."
                          : "[Mixer] Segment " + std::to_string(i) + " dynamically aligned: 0.60s -> 0.30s");
    }
    if (c.broken_source) want.push_back("Error probing video duration: ffprobe error (see stderr output for detail)");
    MergeRequest req = request(dir.file("ahead.mp4"));
    if (c.broken_source) req.video_path = dir.file("broken.mp4");
    req.audio_segments = decode_cue_list(cues);
    const Run r = merge(req);
    EXPECT_EQ(r.ok, c.error == "<no error>" && !c.broken_source) << r.out;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(cue_lines(r.out), want) << r.out;
    EXPECT_EQ(tvl::test::files_in(scratch.path()), std::vector<std::string>{});
    tvl::fs::remove_all(dir.file("ahead.mp4"));
  }
}

// The stream-copy mux starts while the mix is made: what it prints comes
// after the mix's lines, its failure is the mux's error, and a merge that
// ends before its mux shows nothing of it and leaves nothing behind.
TEST_F(SimpleMerge, TheMuxSpeaksOnlyAtItsTurn) {
  // The real path is read before the swap below. Read afterwards, it would be the wrapper's own
  // path, and the script would call itself without end.
  const std::string real = tvl::runtime::ffmpeg_exe();
  // The script looks through its arguments for one ending in "_render_tmp.mp4", the mark of the
  // final mux. That call prints a line and then either exits with 3 or runs ffmpeg; other calls go
  // straight to ffmpeg. The line is printed before the failure, so a failed mux also has something
  // to say.
  const std::string wrapper = tvl::test::write_fake_tool(
      dir.path(), "ffmpeg_wrapper",
      "for a; do case \"$a\" in *_render_tmp.mp4)\n"
      "  echo 'the mux speaks'\n"
      "  [ -z \"$MUX_TEST_FAIL\" ] || exit 3\n"
      "  exec '" + real + "' \"$@\";; esac; done\n"
      "exec '" + real + "' \"$@\"");
  tvl::test::ToolSwap swap(wrapper, tvl::runtime::ffprobe_exe());
  tvl::fs::write_file_atomic(dir.file("broken.mp4"), std::string(4096, 'x'));
  const std::string gone = dir.file("gone.wav");
  struct Case {
    const char* what;
    bool fail_mux;
    std::string source;
    Json cues;  // null: the fixture's
    bool ok;
    std::string error;
    bool mux_speaks;
  };
  // The last two cases end before the mux gets its turn. It may already be running by then, and
  // its line must still not show.
  const std::vector<Case> cases = {
      {"a mux that succeeds", false, video, nullptr, true, "<no error>", true},
      {"a mux that fails", true, video, nullptr, false, "视频合并异常: ffmpeg error (see stderr output for detail)", true},
      {"no cue mixed", false, video, Json::array({{{"start", 0.2}, {"path", gone}}}), false,
       "视频合并异常: 所有配音片段都未能混音（共 1 段），第一个失败的是片段 0 (" + gone +
           "): ffmpeg error (see stderr output for detail)",
       false},
      {"a source that cannot be probed", false, dir.file("broken.mp4"), nullptr, false, "<no error>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The wrapper inherits this variable from the test process. Unset, the script's test for an
    // empty value holds and the mux goes on.
    tvl::test::ScopedEnv fail("MUX_TEST_FAIL", c.fail_mux ? std::optional<std::string>("1") : std::nullopt);
    MergeRequest req = request(dir.file("turn.mp4"));
    req.video_path = c.source;
    if (!c.cues.is_null()) req.audio_segments = decode_cue_list(c.cues);
    const Run r = merge(req);
    EXPECT_EQ(r.ok, c.ok) << r.out;
    EXPECT_EQ(r.error, c.error);
    const std::size_t speaks = r.out.find("the mux speaks\n");
    EXPECT_EQ(speaks != std::string::npos, c.mux_speaks) << r.out;
    // Fixes the order: the mix is saved, 50 is reported, and only then the mux's own text appears,
    // even though the mux started earlier.
    if (c.mux_speaks) {
      EXPECT_LT(r.out.find("[Mixer] Saved temporary merged audio to "), r.out.find("[PROGRESS] 50\n")) << r.out;
      EXPECT_LT(r.out.find("[PROGRESS] 50\n"), speaks) << r.out;
    }
    EXPECT_EQ(tvl::paths::exists(dir.file("turn.mp4")), c.ok);
    if (c.ok) EXPECT_EQ(video_stream_md5(dir.file("turn.mp4")), video_stream_md5(video));
    // Checked for failures too: a mux that was started and then dropped must leave neither a mix
    // file nor a half-written output.
    EXPECT_EQ(tvl::test::files_in(scratch.path()), std::vector<std::string>{});
    EXPECT_FALSE(tvl::test::has_file_with_suffix(dir.path(), "_render_tmp.mp4"));
    tvl::fs::remove_all(dir.file("turn.mp4"));
  }
}

// The mix handed to the mux through a pipe is the file it would write, sent
// a block at a time; a reader that goes away ends the sending.
TEST(MergeSimpleMix, StreamedMixIsTheMixFile) {
  tvl::test::TempDir dir{"tvl_mix_bytes_"};
  // The sizes cover a mix that fits in one block, one at the edge of a block, and a longer one
  // whose last block is only partly filled.
  for (const std::int64_t frames : {std::int64_t{1}, std::int64_t{65536}, std::int64_t{200003}}) {
    MixBuffer mix(frames);
    for (std::size_t i = 0; i < mix.samples.size(); ++i) {
      // Every seventh sample is scaled by 1.3, so the longer mixes pass full scale and both ways
      // of writing must treat such samples alike.
      mix.samples[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)) * (i % 7 == 0 ? 1.3 : 0.4));
    }
    const std::string path = dir.file("mix.wav");
    write_mix_wav(mix, path);
    std::string sent;
    std::size_t largest = 0;
    EXPECT_TRUE(MixWavStream(mix).send([&](std::string_view block) {
      sent.append(block);
      largest = std::max(largest, block.size());
      return true;
    }));
    // The comparison covers the header as well as the sound, so a reader of the pipe gets the same
    // bytes as a reader of the file.
    EXPECT_EQ(sent, tvl::fs::read_file(path)) << frames;
    EXPECT_LE(largest, std::size_t{256 * 1024}) << frames;
    std::size_t blocks = 0;
    // The callback accepts the first block and refuses the second, so send returns true only when
    // one block was enough. One frame fits in a block. For 65536 stereo frames, two bytes a sample
    // already fill 262144 bytes, and the header pushes the data into a second block.
    EXPECT_EQ(MixWavStream(mix).send([&](std::string_view) { return ++blocks < 2; }), frames < 65536) << frames;
  }
}

TEST(MergeErrorShaping, LongErrorsKeepTheirLastLines) {
  // 600 characters is the longest text passed through unchanged; the text built next has 601 and
  // is cut.
  const std::string six_hundred(600, 'e');
  EXPECT_EQ(tvl::main::shaped_merge_error(six_hundred), six_hundred);
  std::string lines;
  // 25 lines of 23 letters with 24 line breaks make 599 characters. The next step pads the last
  // line with two more to reach 601, one over the limit, without adding a line.
  for (int i = 1; i <= 25; ++i) lines += (i > 1 ? "\n" : "") + std::string(23, 'a' + (i % 26));
  lines += std::string(601 - lines.size(), 'z');
  ASSERT_EQ(lines.size(), 601u);
  std::string want;
  const std::vector<std::string> all = tvl::test::split_lines(lines);
  // Indexes 15 to 24 are the last ten of the 25 lines. The note about the cut is added as a line
  // of its own and is not counted among the ten.
  for (std::size_t i = 15; i < 25; ++i) want += (i > 15 ? "\n" : "") + all[i];
  EXPECT_EQ(tvl::main::shaped_merge_error(lines), want + "\n[... 25 lines total, showing last 10]");
  // A line naming an OS error before the last 10 stays, first of the 10.
  std::string full_disk = "自动加速字幕与音频合并失败 (exit 1):\nError closing file /d/o.mp4: No space left on device";
  // Two opening lines and these twelve make 14. The last ten would be statistics 3 to 12, but the
  // disk error takes one place, so statistics 4 to 12 remain behind it.
  for (int i = 1; i <= 12; ++i) full_disk += "\n[libx264 @ 0x55] statistics line " + std::to_string(i) + std::string(40, '.');
  std::string kept = "Error closing file /d/o.mp4: No space left on device";
  for (int i = 4; i <= 12; ++i) kept += "\n[libx264 @ 0x55] statistics line " + std::to_string(i) + std::string(40, '.');
  EXPECT_EQ(tvl::main::shaped_merge_error(full_disk), kept + "\n[... 14 lines total, showing last 10]");
  // Characters, not bytes, count: 600 Chinese characters stay whole.
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so the text has 1800 bytes but only 600
  // characters. A limit in bytes would cut it.
  for (int i = 0; i < 600; ++i) wide += "错";
  EXPECT_EQ(tvl::main::shaped_merge_error(wide), wide);
}

// The action through the real executable.
struct ActionRun {
  Json result;
  std::string out;
};
ActionRun run_merge_action(const std::string& runtime, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env = {}) {
  tvl::test::BackendRequest req;
  req.args = {"--action", "merge", "--json"};
  req.args.insert(req.args.end(), args.begin(), args.end());
  // The runtime folder is passed in the environment, which keeps the default output and other
  // runtime files inside the test's own folder.
  req.env = {{"TVL_RUNTIME_DIR", runtime}};
  req.env.insert(req.env.end(), env.begin(), env.end());
  const auto raw = tvl::test::run_backend(req);
  ActionRun r{nullptr, raw.out + raw.err};
  r.result = tvl::test::envelope_result(raw.out);
  return r;
}

// An ffmpeg in front of the real one. For the final mux (an argument that
// ends in "_render_tmp.mp4") it appends that argument to mux.log beside
// itself, runs the real ffmpeg, and then, when MERGE_TEST_BLOCK names a
// path, makes a folder there (the target is taken away while the merge runs).
std::string wrapped_ffmpeg_path(const std::string& bin) {
  tvl::fs::make_dirs(bin);
  // The real program's full path is written into the script. A plain "ffmpeg" in there would find
  // the wrapper again once its folder leads the search path.
  const std::string real = tvl::test::program_path("ffmpeg");
  // The mux runs as a child and not through exec, because the script still has work to do
  // afterwards. A failed mux passes its status on at once, so the blocking folder appears only
  // after a good one.
  std::ofstream(bin + "/ffmpeg") << "#!/bin/sh\n"
                                    "for a; do case \"$a\" in *_render_tmp.mp4)\n"
                                    "  echo \"$a\" >> \"$(dirname \"$0\")/mux.log\"\n"
                                    "  '" << real << "' \"$@\" || exit $?\n"
                                    "  [ -z \"$MERGE_TEST_BLOCK\" ] || mkdir -p \"$MERGE_TEST_BLOCK/inner\"\n"
                                    "  exit 0;; esac; done\n"
                                    "exec '" << real << "' \"$@\"\n";
  ::chmod((bin + "/ffmpeg").c_str(), 0755);
  const char* path = std::getenv("PATH");
  // The wrapper's folder goes first so that it is found before the real ffmpeg; the rest of the
  // path stays for the other tools. The caller must pass the returned value on as PATH.
  return bin + ":" + (path ? path : "/usr/bin:/bin");
}

TEST_F(SimpleMerge, ActionThroughTheExecutable) {
  const std::string runtime = dir.file("runtime");
  const std::string ref = dir.file("cues.json");
  tvl::fs::write_file_atomic(ref, tvl::pyjson::dumps(cues()));
  tvl::fs::make_dirs(runtime + "/output");

  // The closing brace is missing from the style on purpose. Bad style text costs only the
  // subtitles: a warning is printed and the picture is stream-copied. Without an output option the
  // result goes to output/merged.mp4 in the runtime folder.
  ActionRun r = run_merge_action(runtime, {"--input", video, "--ref", ref, "--subtitle_style", "{\"enabled\": true"});
  EXPECT_EQ(r.result, (Json{{"success", true}, {"output", runtime + "/output/merged.mp4"}})) << r.out;
  EXPECT_TRUE(contains(r.out, "Invalid --subtitle_style, burning disabled: ")) << r.out;
  EXPECT_FALSE(contains(r.out, "[Subtitles]"));
  EXPECT_EQ(video_stream_md5(runtime + "/output/merged.mp4"), video_stream_md5(video));

  const std::string empty = dir.file("empty.json");
  tvl::fs::write_file_atomic(empty, "[]");
  r = run_merge_action(runtime, {"--input", video, "--ref", empty, "--output", dir.file("e.mp4")});
  // An empty cue list makes the merge return false without an error text, so the action answers
  // with its general message.
  EXPECT_EQ(r.result, (Json{{"success", false}, {"error", "视频合并失败，请检查音频片段和视频文件是否完整"}}));

  // A busy target (taken by a folder while the merge runs): six retry lines,
  // the busy message alone, nothing left over.
  const std::string search_path = wrapped_ffmpeg_path(dir.file("bin"));
  // The folder appears after the mux has written its temporary file and before that file is moved
  // into place, so it is the move that fails and is tried again.
  r = run_merge_action(runtime, {"--input", video, "--ref", ref, "--output", dir.file("busy.mp4"), "--performance_profile",
                                 "compatible"},
                       {{"PATH", search_path}, {"MERGE_TEST_BLOCK", dir.file("busy.mp4")}});
  EXPECT_EQ(r.result, (Json{{"success", false}, {"error", std::string(tvl::media::OUTPUT_FILE_BUSY_MESSAGE)}})) << r.out;
  for (int k = 1; k <= 6; ++k) {
    EXPECT_TRUE(contains(r.out, "[Mixer] Output file busy, retrying (" + std::to_string(k) + "/6) ... ")) << r.out;
  }
  // The folder that took the target's place must survive the retries with its content.
  EXPECT_TRUE(tvl::paths::is_dir(dir.file("busy.mp4/inner")));
  EXPECT_FALSE(tvl::test::has_file_with_suffix(dir.path(), "_render_tmp.mp4"));
  EXPECT_TRUE(contains(r.out, "[Render] profile=compatible, threads=")) << r.out;

  // The option's choices are exact words: anything else is refused with status 2.
  tvl::test::BackendRequest bad;
  // Stricter than the decoding tested above, which ignores case: here "Fast" with a capital is
  // refused before the merge starts.
  bad.args = {"--action", "merge", "--json", "--input", video, "--ref", ref, "--performance_profile", "Fast"};
  bad.env = {{"TVL_RUNTIME_DIR", runtime}};
  EXPECT_EQ(tvl::test::run_backend(bad).exit_code, 2);
}


// A merge answers with the busy message alone whenever its failure's text
// holds that message, not only when the final move gives up: a failure whose
// text names a path with the busy message in it is answered so, on the
// simple road and on the exact timeline, after its own lines.
TEST_F(SimpleMerge, BusyOutcomeFollowsTheFailuresText) {
  const std::string runtime = dir.file("runtime");
  const std::string busy_name = std::string(tvl::media::OUTPUT_FILE_BUSY_MESSAGE);
  // Putting the busy message into a path makes it part of any error that quotes the path. That
  // gives the busy answer without a file that is really busy.
  const std::string folder_target = dir.file(busy_name + ".mp4");
  // Only the folder target is made; the cue file with the same message in its name is deliberately
  // left missing.
  tvl::fs::make_dirs(folder_target);
  const std::string gone_cue = dir.file(busy_name + ".wav");
  const std::string ref = dir.file("cues.json");
  tvl::fs::write_file_atomic(ref, tvl::pyjson::dumps(cues()));
  const std::string gone_ref = dir.file("gone_cue.json");
  tvl::fs::write_file_atomic(gone_ref, tvl::pyjson::dumps(Json::array({{{"start", 0.5}, {"end", 1.2}, {"path", gone_cue}}})));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;  // the merge's own failure line, printed first
  };
  const std::vector<Case> cases = {
      {"a folder target, simple merge", {"--ref", ref, "--output", folder_target},
       "Error merging video: [Errno 21] Is a directory: '" + folder_target + "'"},
      {"a missing cue, exact timeline", {"--ref", gone_ref, "--output", dir.file("out.mp4"), "--strategy", "freeze_frame"},
       "Advanced merge failed: TTS 音频不存在: " + gone_cue},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--input", video};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ActionRun r = run_merge_action(runtime, args);
    // The answer must equal the busy message alone, without the surrounding error text. The full
    // failure line has to be in the printed output, or the real cause would be lost.
    EXPECT_EQ(r.result, (Json{{"success", false}, {"error", busy_name}})) << c.what << r.out;
    EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << c.what << r.out;
  }
}

TEST_F(SimpleMerge, TargetFoldersAreMadeAndFolderTargetsRefused) {
  // Must not be prepared by the test: the first case checks that the merge makes this folder and
  // its output folder itself.
  const std::string runtime = dir.file("fresh_runtime");  // no "output" folder yet
  const std::string ref = dir.file("cues.json");
  tvl::fs::write_file_atomic(ref, tvl::pyjson::dumps(cues()));
  tvl::fs::make_dirs(dir.file("taken.mp4"));
  tvl::fs::write_file_atomic(dir.file("plain_file"), "x");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output;  // the file made
    std::string error;   // empty: success
  };
  // The refusals cover both the simple merge and the exact timeline, which must give the same
  // error for a folder target. In the last case a file stands where a folder is needed, and the
  // error names that file, not the output.
  const std::vector<Case> cases = {
      {"the default target on a fresh machine", {}, runtime + "/output/merged.mp4", ""},
      {"a target in folders that do not exist", {"--output", dir.file("new/deeper/out.mp4")},
       dir.file("new/deeper/out.mp4"), ""},
      {"a target that is a folder", {"--output", dir.file("taken.mp4")}, "",
       "视频合并异常: [Errno 21] Is a directory: '" + dir.file("taken.mp4") + "'"},
      {"a target that is a folder, exact timeline", {"--output", dir.file("taken.mp4"), "--strategy", "freeze_frame"},
       "", "视频合并异常: [Errno 21] Is a directory: '" + dir.file("taken.mp4") + "'"},
      {"a target whose folder is a file", {"--output", dir.file("plain_file/out.mp4")}, "",
       "视频合并异常: [Errno 17] File exists: '" + dir.file("plain_file") + "'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--input", video, "--ref", ref};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ActionRun r = run_merge_action(runtime, args);
    if (c.error.empty()) {
      EXPECT_EQ(r.result, (Json{{"success", true}, {"output", c.output}})) << c.what << r.out;
      EXPECT_EQ(codecs(c.output), "h264\naac\n") << c.what;
    } else {
      EXPECT_EQ(r.result, (Json{{"success", false}, {"error", c.error}})) << c.what << r.out;
      // Refused before any work.
      EXPECT_FALSE(contains(r.out, "[Mixer]")) << c.what << r.out;
      EXPECT_FALSE(contains(r.out, "[AdvancedMerge]")) << c.what << r.out;
    }
  }
  // A refusal must not touch what is in the way: the folder stays empty and the file keeps its
  // content.
  EXPECT_EQ(tvl::test::files_in(dir.file("taken.mp4")), std::vector<std::string>{});
  EXPECT_EQ(tvl::fs::read_file(dir.file("plain_file")), "x");
}

TEST_F(SimpleMerge, EveryRunWritesATemporaryOutputOfItsOwn) {
  const std::string runtime = dir.file("runtime");
  const std::string ref = dir.file("cues.json");
  tvl::fs::write_file_atomic(ref, tvl::pyjson::dumps(cues()));
  const std::string bin = dir.file("bin");
  const std::string search_path = wrapped_ffmpeg_path(bin);
  // What is not this run's stays: a file of the user's with the old shared
  // name, and the temporary output of a process that still lives (pid 1);
  // that of a process that is gone is swept.
  const std::string users = dir.file("_out_render_tmp.mp4");
  const std::string living = dir.file("_out_1_abcdefgh_render_tmp.mp4");
  // Same stem and form as the living one. Only the process number differs and belongs to a process
  // that has ended, so the sweep has to decide by that number.
  const std::string orphan = dir.file("_out_" + std::to_string(tvl::test::ended_process_id()) + "_abcdefgh_render_tmp.mp4");
  for (const std::string& path : {users, living, orphan}) tvl::fs::write_file_atomic(path, "not this run's");

  std::vector<std::string> pids;
  // The first target is used twice to show that two runs to the same file still get different
  // temporary names. The third shares only the stem.
  for (const char* target : {"out.mp4", "out.mp4", "out.mov"}) {
    const ActionRun r = run_merge_action(runtime, {"--input", video, "--ref", ref, "--output", dir.file(target)},
                                         {{"PATH", search_path}});
    EXPECT_EQ(r.result, (Json{{"success", true}, {"output", dir.file(target)}})) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\[LOG_SESSION_START\] pid=(\d+))"))) << r.out;
    // The process number comes from the run's own log line. The runs go one after another, so
    // entry i here belongs to line i of the mux log.
    pids.push_back(m[1].str());
  }
  const std::vector<std::string> muxed = tvl::test::split_lines(tvl::fs::read_file(bin + "/mux.log"));
  // The script logs only calls that write a temporary output, so three runs must give exactly
  // three lines. The check also guards the indexing of pids below.
  ASSERT_EQ(muxed.size(), 3u);
  for (std::size_t i = 0; i < muxed.size(); ++i) {
    // out.mp4 and out.mov share their stem, never their temporary output.
    EXPECT_TRUE(std::regex_match(muxed[i], std::regex(dir.path() + "/_out_" + pids[i] +
                                                      "_[a-z0-9_]{8}_render_tmp\\.mp4")))
        << muxed[i];
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(muxed[i], muxed[j]);
  }
  EXPECT_EQ(tvl::fs::read_file(users), "not this run's");
  EXPECT_EQ(tvl::fs::read_file(living), "not this run's");
  EXPECT_FALSE(tvl::paths::exists(orphan));
  // Goes through what is left in the folder: apart from the two files that had to stay, no
  // temporary output may remain, neither the orphan nor one from these runs.
  for (const std::string& name : tvl::test::files_in(dir.path())) {
    if (name.find("_render_tmp") == std::string::npos) continue;
    EXPECT_TRUE(name == "_out_render_tmp.mp4" || name == "_out_1_abcdefgh_render_tmp.mp4") << name;
  }
}

}  // namespace
