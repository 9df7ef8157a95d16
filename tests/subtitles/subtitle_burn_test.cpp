/*
 * Covers burning subtitles into a video: the rules for when and what to draw, the ffmpeg command,
 * and real encodes on generated clips. `burn_subtitles_in_place` probes the canvas, builds the
 * subtitle document in a working folder, encodes and then replaces the video. The real runs
 * compare bytes, frames, codecs and folder listings before and after, so a failure must leave the
 * video and nothing else. The last argument of that call allows a second run with AAC when the
 * source audio cannot be copied into MP4.
 */
#include "subtitles/burn_in.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_probe.hpp"
#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "runtime/tool_paths.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {
// The profile these renders run under: the default one.
const tvl::media::RenderSettings kRender;
}  // namespace

namespace {

using tvl::Json;
using namespace tvl::subtitles;
using tvl::alignment::decode_cue_list;

// Returns void because ASSERT needs that; a failure ends this helper but not the calling test.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tvl::runtime::ffmpeg_exe(), "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = tvl::proc::run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
}

// One frame at `seconds` as 8-bit grey pixels.
std::string grey_frame(const std::string& video, double seconds) {
  const auto r = tvl::proc::run({tvl::runtime::ffmpeg_exe(), "-v", "error", "-ss", std::to_string(seconds), "-i", video,
                                 "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return r.stdout_text;
}

double mean_abs_difference(const std::string& a, const std::string& b) {
  EXPECT_EQ(a.size(), b.size());
  // Avoids dividing by zero and reading past the shorter frame; -1 is no possible mean, and a size
  // mismatch has already been recorded as a failure above.
  if (a.empty() || a.size() != b.size()) return -1;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter where char is signed: a pixel of 200 would read as -56, and its distance
    // from 100 would come out as 156 instead of 100.
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
  }
  return sum / static_cast<double>(a.size());
}

// Gives one codec name per line in stream order, so a file with video and audio reads
// "h264\naac\n".
std::string stream_codecs(const std::string& path) {
  const auto r = tvl::proc::run({tvl::runtime::ffprobe_exe(), "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                 "csv=p=0", path});
  return r.stdout_text;
}

// Every test gets its own folder, so a listing of it shows exactly what that test and the burn
// left there.
class SubtitleBurn : public ::testing::Test {
 protected:
  tvl::test::TempDir dir{"tvl_burn_"};

  // A flat grey 2 s picture with AAC audio.
  std::string grey_video(const std::string& name) {
    const std::string path = dir.file(name);
    ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=500:sample_rate=44100:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path});
    return path;
  }
};

TEST(SubtitleBurnRules, SubtitlesEnabled) {
  struct Case {
    const char* style;
    const char* cues;
    bool want;
  };
  const Case cases[] = {
      {"null", R"([{"text": "hi"}])", false},
      {"{}", R"([{"text": "hi"}])", false},
      {R"({"enabled": false})", R"([{"text": "hi"}])", false},
      {R"({"fontSize": 30})", R"([{"text": "hi"}])", false},
      {R"({"enabled": true})", "[]", false},
      {R"({"enabled": true})", R"([{"start": 1}, {"text": null}, {"text": " \u3000 "}])", false},
      {R"({"enabled": true})", R"([{"text": ""}, {"text": "x"}])", true},
      {R"({"enabled": 1})", R"([{"text": "hi"}])", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subtitles_enabled(decode_subtitle_style(tvl::pyjson::loads(c.style)), decode_cue_list(tvl::pyjson::loads(c.cues))), c.want)
        << c.style << " " << c.cues;
  }
}

TEST(SubtitleBurnRules, EventsFromCueObjects) {
  const Json cues = tvl::pyjson::loads(R"([
      {"text": "  hi  ", "start": 1, "end": 2},
      {"text": "no start"},
      {"text": "end null", "start": 1.5, "end": null, "duration": 3},
      {"text": "duration zero", "start": 4, "duration": 0},
      {"text": "backwards", "start": 5, "end": 4},
      {"text": "   ", "start": 9, "end": 10},
      {"start": 9, "end": 10},
      {"text": "numeric text", "start": "6.5", "end": "7"}
  ])");
  // A missing start is 0. The end is taken if present and not null, otherwise it is start plus
  // duration, here 1.5 + 3 = 4.5. A missing or zero duration counts as 2 seconds, so 4 becomes 6.
  // Text is trimmed and blank cues are dropped, but a backwards span is kept as it is.
  const std::vector<SubtitleEvent> want = {
      {1.0, 2.0, "hi"},         {0.0, 2.0, "no start"}, {1.5, 4.5, "end null"},
      {4.0, 6.0, "duration zero"}, {5.0, 4.0, "backwards"}, {6.5, 7.0, "numeric text"},
  };
  EXPECT_EQ(subtitle_events_from_segments(decode_cue_list(cues)), want);
  // A start that is null is an error, unlike a missing one, whereas a null end above simply falls
  // back to the duration.
  EXPECT_EQ(tvl::test::error_of([] { subtitle_events_from_segments(decode_cue_list(tvl::pyjson::loads(R"([{"text": "x", "start": null}])"))); }),
            "float() argument must be a string or a real number, not 'NoneType'");
  EXPECT_EQ(tvl::test::error_of([] { subtitle_events_from_segments(decode_cue_list(tvl::pyjson::loads(R"([{"text": "x", "end": "soon"}])"))); }),
            "could not convert string to float: 'soon'");
}

TEST(SubtitleBurnRules, Mp4AudioCopyMuxErrors) {
  struct Case {
    const char* text;
    bool want;
  };
  // Matching ignores case and looks for phrases about codec and container. The general start-up
  // error does not count, so an unrelated failure is not answered with an AAC run.
  const Case cases[] = {
      {"[mp4 @ 0x1] Could not find tag for codec pcm_s16le in stream #1, codec not currently supported in container",
       true},
      {"CODEC NOT CURRENTLY SUPPORTED IN CONTAINER", true},
      {"Stream #0:1 -> incompatible with output codec id '65536'", true},
      {"muxer does not support codec xyz", true},
      {"Error initializing output stream 0:1 -- Invalid argument", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_mp4_audio_copy_mux_error(c.text), c.want) << c.text;
}

TEST(SubtitleBurnRules, CommandVectors) {
  const std::vector<std::string> argv =
      burn_command(tvl::media::RenderSettings{tvl::media::RenderProfile::Compatible}, "/v/in.mp4", "/v/_tvl_subtitles_x/_burn_tmp.mp4");
  // The subtitle file is named without a folder, so the command works only when run from the
  // folder that holds it. The input and output are absolute and unaffected by that.
  const std::vector<std::string> want = {tvl::runtime::ffmpeg_exe(), "-y", "-filter_threads", "2", "-filter_complex_threads",
                                         "2", "-i", "/v/in.mp4", "-vf", "ass=_burn_subs.ass", "-c:v", "libx264",
                                         "-preset", "veryfast", "-crf", "18", "-threads", "2", "-c:a", "copy",
                                         "/v/_tvl_subtitles_x/_burn_tmp.mp4"};
  EXPECT_EQ(argv, want);
  std::vector<std::string> rerun = want;
  // Index 19 is the "copy" after "-c:a". The bitrate goes in at 20, just before the output path,
  // because ffmpeg applies options to the file that follows them.
  rerun[19] = "aac";
  rerun.insert(rerun.begin() + 20, {"-b:a", "192k"});
  EXPECT_EQ(aac_rerun_command(argv), rerun);
}

TEST_F(SubtitleBurn, BurnsCuesIntoTheirTimeSpanOnly) {
  const std::string source = grey_video("source.mp4");
  const std::string video = dir.file("video.mp4");
  // The burn replaces the file it is given, so it works on a copy and `source` stays as the
  // picture to compare with.
  tvl::fs::write_file_atomic(video, tvl::fs::read_file(source));
  // The second cue ends before it starts: it must not appear, yet the "Burned 2 cues" line counts
  // it.
  const std::vector<SubtitleEvent> events = {{0.5, 1.0, "中文字幕测试"}, {3, 2, "never shown"}};
  const Json style = tvl::pyjson::loads(R"({"enabled": true, "fontSize": 120, "posY": 50})");
  const auto out = tvl::test::capture_output(
      [&] { EXPECT_TRUE(burn_subtitles_in_place(kRender, video, events, decode_subtitle_style(style))); });
  EXPECT_EQ(out.out, "[Subtitles] Canvas 320x240\n[Subtitles] Burned 2 cues into " + video + "\n");
  EXPECT_EQ(tvl::test::files_in(dir.path()), (std::vector<std::string>{"source.mp4", "video.mp4"}));

  // 0.75 s lies inside the cue from 0.5 to 1.0, while 1.5 and 0.2 lie after and before it. The
  // limit of 0.1 leaves room for the loss of a second encode.
  EXPECT_GT(mean_abs_difference(grey_frame(source, 0.75), grey_frame(video, 0.75)), 0.5);
  EXPECT_LT(mean_abs_difference(grey_frame(source, 1.5), grey_frame(video, 1.5)), 0.1);
  EXPECT_LT(mean_abs_difference(grey_frame(source, 0.2), grey_frame(video, 0.2)), 0.1);
  EXPECT_EQ(tvl::media::probe_video_contract(video), tvl::media::probe_video_contract(source));
  EXPECT_EQ(stream_codecs(video), "h264\naac\n");
}

TEST_F(SubtitleBurn, FailuresLeaveTheVideoAndNoWorkingFiles) {
  struct Case {
    std::string name;
    std::string bytes;  // the "video"
    std::string message_start;
  };
  std::string noise(4096, '\0');
  // Fixed pseudo-noise, the same in every run, with no container header that ffmpeg could
  // recognise.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) % 251);
  const std::string audio_only = dir.file("audio_only.mp4");
  ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", audio_only});
  const std::vector<Case> cases = {
      {"noise.mp4", noise, "字幕烧录失败 (exit 1):\n"},
      // ffmpeg ends with status 0 but writes audio only: not a subtitled video.
      {"audio.mp4", tvl::fs::read_file(audio_only), "字幕烧录失败 (exit 0):\n"},
  };
  for (const Case& c : cases) {
    // A separate folder per case, so the listing at the end must show the video alone.
    tvl::test::TempDir folder{"tvl_burn_fail_"};
    const std::string video = folder.file(c.name);
    tvl::fs::write_file_atomic(video, c.bytes);
    std::string error;
    tvl::test::capture_output([&] {
      error = tvl::test::error_of([&] {
        // The AAC run is allowed here, yet the failure must still be reported, since neither case
        // is about audio.
        burn_subtitles_in_place(kRender, video, {{0, 1, "x"}}, decode_subtitle_style(Json::object()), true);
      });
    });
    EXPECT_EQ(error.rfind(c.message_start, 0), 0u) << error;
    // The heading plus at most eight more lines, so a long ffmpeg log does not flood the message.
    EXPECT_LE(tvl::test::split_lines(error).size(), 9u) << error;
    EXPECT_EQ(tvl::fs::read_file(video), c.bytes) << c.name;
    EXPECT_EQ(tvl::test::files_in(folder.path()), std::vector<std::string>{c.name});
  }
}

// A style value that cannot be used fails where the document is built: after
// the canvas probe and its line, before any encode; the video stays as it
// was and the working folder goes.
TEST_F(SubtitleBurn, StyleErrorsComeAfterTheCanvasProbe) {
  // Decoding stands outside `error_of`, so it must accept these values without throwing. Both are
  // unusable, and the expected text shows that the font size is read before the position.
  const SubtitleStyle bad = decode_subtitle_style(tvl::pyjson::loads(R"({"fontSize": "big", "posY": "low"})"));
  std::string error;
  const std::string video = grey_video("source.mp4");
  const std::string copy = dir.file("styled.mp4");
  tvl::fs::write_file_atomic(copy, tvl::fs::read_file(video));
  const auto out = tvl::test::capture_output(
      [&] { error = tvl::test::error_of([&] { burn_subtitles_in_place(kRender, copy, {{0, 1, "x"}}, bad); }); });
  EXPECT_EQ(error, "invalid literal for int() with base 10: 'big'");
  EXPECT_EQ(out.out, "[Subtitles] Canvas 320x240\n");
  EXPECT_EQ(tvl::fs::read_file(copy), tvl::fs::read_file(video));
  EXPECT_EQ(tvl::test::files_in(dir.path()), (std::vector<std::string>{"source.mp4", "styled.mp4"}));
}

TEST_F(SubtitleBurn, PcmAudioIsRunAgainAsAacOnlyWhenAllowed) {
  const std::string source = dir.file("pcm.mkv");
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
          "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le", "-shortest", source});
  const std::string copy = dir.file("copy.mp4");
  // Matroska bytes under an .mp4 name: ffmpeg goes by content when reading, while the output is
  // MP4 and cannot take this audio as a plain copy.
  tvl::fs::write_file_atomic(copy, tvl::fs::read_file(source));

  std::string error;
  auto out = tvl::test::capture_output([&] {
    error = tvl::test::error_of(
        [&] { burn_subtitles_in_place(kRender, copy, {{0, 1, "x"}}, decode_subtitle_style(Json::object())); });
  });
  // Only the start is compared, because the exit status depends on the ffmpeg build.
  EXPECT_EQ(error.rfind("字幕烧录失败 (exit ", 0), 0u) << error;
  EXPECT_EQ(out.out.find("used AAC"), std::string::npos);
  // The failed run must leave the input whole, since the allowed run below starts from the same
  // file.
  EXPECT_EQ(tvl::fs::read_file(copy), tvl::fs::read_file(source));

  out = tvl::test::capture_output([&] {
    EXPECT_TRUE(burn_subtitles_in_place(kRender, copy, {{0, 1, "x"}}, decode_subtitle_style(Json::object()), true));
  });
  EXPECT_NE(out.out.find("[Subtitles] Source audio codec is not MP4-compatible; used AAC for this subtitle-only export.\n"),
            std::string::npos)
      << out.out;
  // The audio was encoded anew, and the 10 frames checked next (10 per second for 1 second) show
  // that the picture lost nothing on the second run.
  EXPECT_EQ(stream_codecs(copy), "h264\naac\n");
  EXPECT_EQ(tvl::media::probe_video_contract(copy).frame_count, 10);
}

TEST_F(SubtitleBurn, RotatedSourceGetsTheTurnedCanvas) {
  const std::string plain = dir.file("plain.mp4");
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=10:duration=0.5", "-c:v", "libx264", "-preset",
          "ultrafast", plain});
  const std::string rotated = dir.file("rotated.mp4");
  // Stream copy keeps the coded size at 160x96 and adds only the rotation, so the canvas line must
  // show the sides exchanged.
  ffmpeg({"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated});
  const auto out = tvl::test::capture_output([&] {
    EXPECT_TRUE(burn_subtitles_in_place(kRender, rotated, {{0, 1, "x"}}, decode_subtitle_style(Json::object())));
  });
  // Compares the beginning only; the line about the burned cues follows it.
  EXPECT_EQ(out.out.rfind("[Subtitles] Canvas 96x160\n", 0), 0u) << out.out;
}

}  // namespace
