// Reference audio tools: cutting a reference clip, lengthening a short clip by
// repetition, and MP3 replies converted to WAV; real ffmpeg on tiny files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/synthesis_stub.hpp"
#include "support/test_util.hpp"
#include "tts/reference_audio.hpp"

using tvl::Json;
namespace tts = tvl::tts;
using tvl::test::TempDir;

namespace {

// The content is no audio at all, which suits a check that goes by size alone. The temporary
// stream closes at the end of the statement, so the bytes are on disk when the function returns.
void write_bytes(const std::string& path, std::size_t n) {
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

void write_tone(const std::string& path, double seconds, int rate = 24000) {
  // Rounds instead of truncating, because a product such as 1.2 * 24000 may fall just below 28800
  // and lose a frame that the tests count exactly.
  const auto frames = static_cast<std::int64_t>(std::llround(seconds * rate));
  tvl::test::write_wav(path, frames, rate, 1, SF_FORMAT_PCM_16,
                       [rate](std::size_t k) { return 0.3f * std::sin(2.0 * M_PI * 440.0 * k / rate); });
}

// A stand-in ffmpeg that appends its arguments (one per line) to a log file
// and ends with `status`.
std::string recording_ffmpeg(const TempDir& dir, int status = 0) {
  // Runs append to the same log, so a test that compares the whole list needs a single run or must
  // delete the log in between. The script writes no output file, so even status 0 leaves the
  // caller without a result.
  return tvl::test::write_fake_tool(dir.path(), "ffmpeg",
                                    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir.file("args.log") +
                                        "'; done\nexit " + std::to_string(status));
}

std::vector<std::string> recorded_args(const TempDir& dir) {
  // No log means that the tool was never started, so an empty list stands for "no run".
  if (!tvl::paths::exists(dir.file("args.log"))) return {};
  return tvl::test::split_lines(tvl::fs::read_file(dir.file("args.log")));
}

TEST(TtsReferenceAudio, ValidityIsMoreThanOneThousandBytes) {
  TempDir dir;
  // The limit is strict: exactly 1000 bytes is not valid, 1001 is.
  const std::vector<std::pair<std::size_t, bool>> cases = {{0, false}, {1000, false}, {1001, true}};
  for (const auto& [size, valid] : cases) {
    write_bytes(dir.file("f.wav"), size);
    EXPECT_EQ(tts::is_valid_output(dir.file("f.wav")), valid) << size;
  }
  EXPECT_FALSE(tts::is_valid_output(dir.file("missing.wav")));
}

TEST(TtsReferenceAudio, ExtractCommandAndRefusals) {
  TempDir dir;
  // With the recording tool in place, the test sees the exact command and whether there was a run
  // at all.
  tvl::test::ToolSwap swap(recording_ffmpeg(dir), "ffprobe");
  // A non-positive duration answers false without a run and without a line.
  for (const Json& d : {Json(0), Json(-1.0), Json("0")}) {
    std::string out = tvl::test::capture_output([&] {
      EXPECT_FALSE(tts::extract_reference_audio("in.mp4", 1.0, tts::CueTime::given_as(d), dir.file("o.wav")));
    }).out;
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(recorded_args(dir).empty());

  std::string out = tvl::test::capture_output([&] {
    // Text that is not a number is reported in a printed line and answered with false, so the
    // caller gets no exception.
    EXPECT_FALSE(tts::extract_reference_audio("in.mp4", 1.0, tts::CueTime::given_as("abc"), dir.file("o.wav")));
  }).out;
  EXPECT_EQ(out, "[ExtractRef] Error: could not convert string to float: 'abc'\n");

  // Start as its own text, the duration as a float; the fake writes nothing,
  // so the answer is false.
  EXPECT_FALSE(tts::extract_reference_audio("/v/in.mp4", 12.5, tts::CueTime::given_as(3), dir.file("o.wav")));
  // The start keeps its form, "12.5", while the duration 3 is written as "3.0". The log holds only
  // this run, because none of the calls above got as far as starting ffmpeg.
  const std::vector<std::string> want = {"-y", "-ss", "12.5", "-t",        "3.0",   "-i", "/v/in.mp4", "-vn",
                                         "-acodec", "pcm_s16le", "-ar", "24000", "-ac", "1", dir.file("o.wav")};
  EXPECT_EQ(recorded_args(dir), want);
}

TEST(TtsReferenceAudio, ExtractFailedRunIsLogged) {
  TempDir dir;
  tvl::test::ToolSwap swap(recording_ffmpeg(dir, 1), "ffprobe");
  std::string out = tvl::test::capture_output([&] {
    // A start of 0 is allowed, unlike a duration of 0, so the call gets as far as running the tool
    // and failing.
    EXPECT_FALSE(tts::extract_reference_audio("in.mp4", tts::CueTime::given_as(0), 2.0, dir.file("o.wav")));
  }).out;
  EXPECT_EQ(out.rfind("[ExtractRef] Error: ", 0), 0u) << out;
  EXPECT_NE(out.find("status 1"), std::string::npos) << out;
}

TEST(TtsReferenceAudio, ExtractCutsTheSpan) {
  TempDir dir;
  tvl::test::make_test_video(dir.file("src.mp4"), 3.0, 10, 64, 48);
  // The third argument is a length, not an end time: starting at 0.5 it cuts up to 2.0 and gives
  // 1.5 seconds.
  ASSERT_TRUE(tts::extract_reference_audio(dir.file("src.mp4"), 0.5, 1.5, dir.file("ref.wav")));
  const auto wav = tvl::test::read_wav(dir.file("ref.wav"));
  EXPECT_EQ(wav.info.samplerate, 24000);
  EXPECT_EQ(wav.info.channels, 1);
  EXPECT_EQ(wav.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  // The tolerance of 0.03 s is 720 frames at 24000 Hz, which leaves room for small differences at
  // the cut.
  EXPECT_NEAR(static_cast<double>(wav.info.frames) / 24000.0, 1.5, 0.03);

  // Past the end: false, and what ffmpeg wrote stays.
  std::string out = tvl::test::capture_output([&] {
    EXPECT_FALSE(tts::extract_reference_audio(dir.file("src.mp4"), 10.0, 1.0, dir.file("late.wav")));
  }).out;
  // ffmpeg may leave no file or a nearly empty one here. If there is one, it must be within the
  // 1000 bytes that count as invalid, which is why the answer is false.
  if (tvl::paths::exists(dir.file("late.wav"))) {
    EXPECT_LE(tvl::fs::stat(dir.file("late.wav"))->size, 1000u);
  }
}

TEST(TtsReferenceAudio, LengtheningByRepetition) {
  TempDir dir;
  // Long enough within the tolerance: no run at all (ffmpeg would fail).
  {
    TempDir tools;
    tvl::test::ToolSwap swap(recording_ffmpeg(tools, 1), "ffprobe");
    // This clip lacks 5 ms and is accepted as it is, while the 4.98 s clip further down lacks 20
    // ms and is lengthened, so the tolerance lies between the two.
    write_tone(dir.file("near.wav"), 4.995);
    EXPECT_TRUE(tts::ensure_reference_min_duration(dir.file("near.wav"), 5.0));
    EXPECT_TRUE(recorded_args(tools).empty());
  }
  // 1.2 s becomes exactly 5.0 s: four repetitions and 0.2 s of a fifth.
  write_tone(dir.file("short.wav"), 1.2);
  const auto before = tvl::test::read_wav(dir.file("short.wav"));
  ASSERT_TRUE(tts::ensure_reference_min_duration(dir.file("short.wav"), 5.0));
  const auto after = tvl::test::read_wav(dir.file("short.wav"));
  // 5.0 s at 24000 Hz is 120000 frames. Four copies of 28800 make 115200, and the remaining 4800
  // are the 0.2 s from the start of the clip.
  EXPECT_EQ(after.info.frames, 120000);
  EXPECT_EQ(after.info.samplerate, 24000);
  // Fatal, because the loop reads up to index 28799.
  ASSERT_EQ(before.samples.size(), 28800u);
  // Checks the first, an inner and the last sample. In the partial fifth copy k wraps at 4800, so
  // 28799 becomes 4799 and the index 115200 + 4799 = 119999 is the very last sample of the result.
  for (std::size_t k : {0u, 100u, 28799u}) {
    EXPECT_FLOAT_EQ(after.samples[28800 + k], before.samples[k]) << k;
    EXPECT_FLOAT_EQ(after.samples[4 * 28800 + k % 4800], before.samples[k % 4800]) << k;
  }
  EXPECT_FALSE(tvl::paths::exists(dir.file("short_repeated_temp.wav")));

  // 4.98 s is lengthened.
  write_tone(dir.file("close.wav"), 4.98);
  ASSERT_TRUE(tts::ensure_reference_min_duration(dir.file("close.wav"), 5.0));
  EXPECT_EQ(tvl::test::read_wav(dir.file("close.wav")).info.frames, 120000);
}

TEST(TtsReferenceAudio, LengtheningFailures) {
  TempDir dir;
  std::ofstream(dir.file("bad.wav"), std::ios::binary) << "not audio at all";
  std::string out = tvl::test::capture_output([&] {
    EXPECT_FALSE(tts::ensure_reference_min_duration(dir.file("bad.wav"), 5.0));
  }).out;
  EXPECT_EQ(out.rfind("[ExtractRef] Error extending reference inside cue boundary: ", 0), 0u) << out;
  // The clip is replaced in place on success, so a failure must leave its bytes untouched.
  EXPECT_EQ(tvl::fs::read_file(dir.file("bad.wav")), "not audio at all");

  // A failed run leaves the clip as it was and no temporary file.
  TempDir tools;
  // This tool writes junk to its last argument, the output path, and then fails. It imitates a run
  // that stops halfway, so the test can see that such output never replaces the clip.
  tvl::test::ToolSwap swap(
      tvl::test::write_fake_tool(tools.path(), "ffmpeg", "for a; do last=$a; done\nprintf junk > \"$last\"\nexit 1"),
      "ffprobe");
  write_tone(dir.file("clip.wav"), 1.0);
  const std::string bytes = tvl::fs::read_file(dir.file("clip.wav"));
  out = tvl::test::capture_output([&] {
    EXPECT_FALSE(tts::ensure_reference_min_duration(dir.file("clip.wav"), 5.0));
  }).out;
  EXPECT_EQ(out.rfind("[ExtractRef] Error extending reference inside cue boundary: ", 0), 0u) << out;
  EXPECT_EQ(tvl::fs::read_file(dir.file("clip.wav")), bytes);
  EXPECT_FALSE(tvl::paths::exists(dir.file("clip_repeated_temp.wav")));

  // A silent header (0 frames) answers false without a line.
  write_tone(dir.file("empty.wav"), 0.0);
  out = tvl::test::capture_output([&] {
    EXPECT_FALSE(tts::ensure_reference_min_duration(dir.file("empty.wav"), 5.0));
  }).out;
  EXPECT_EQ(out, "");
}

TEST(TtsReferenceAudio, TemporaryNames) {
  // Only the extension of the last component is removed, at its last dot: "clip.x.wav" keeps
  // "clip.x", and the dot in the folder "b.d" is left alone. The result ends in ".wav" even when
  // the clip has no extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/clip.wav", "/a/b/clip_repeated_temp.wav"},
      {"/a/b/clip", "/a/b/clip_repeated_temp.wav"},
      {"/a/b.d/clip", "/a/b.d/clip_repeated_temp.wav"},
      {"/a/b.d/clip.wav", "/a/b.d/clip_repeated_temp.wav"},
      {"clip.x.wav", "clip.x_repeated_temp.wav"},
  };
  for (const auto& [clip, temp] : cases) EXPECT_EQ(tts::repeated_temp_path(clip), temp);
}

TEST(TtsReferenceAudio, Mp3ToWav) {
  TempDir dir;
  tvl::fs::write_file_atomic(dir.file("reply.mp3"), tvl::test::sample_mp3());
  // Deleting the MP3 is left to the caller; the synthesis clients do it after a successful
  // conversion.
  ASSERT_TRUE(tts::convert_mp3_to_wav(dir.file("reply.mp3"), dir.file("out.wav")));
  const auto wav = tvl::test::read_wav(dir.file("out.wav"));
  EXPECT_EQ(wav.info.samplerate, 24000);
  EXPECT_EQ(wav.info.channels, 1);
  EXPECT_EQ(wav.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  EXPECT_TRUE(tvl::paths::exists(dir.file("reply.mp3")));  // the source is not removed here

  std::ofstream(dir.file("junk.mp3"), std::ios::binary) << std::string(5000, 'j');
  // A failed conversion raises an error, unlike the cutting and lengthening functions, which print
  // a line and return false. Callers have to catch it.
  EXPECT_NE(tvl::test::error_of([&] { tts::convert_mp3_to_wav(dir.file("junk.mp3"), dir.file("j.wav")); }),
            "<no error>");
}

}  // namespace

// Relative names that read like ffmpeg protocols ("concat:", "http:") reach
// ffmpeg in absolute form, so they name files of the working directory.
TEST(TtsReferenceAudio, RelativeNamesReachFfmpegAsFiles) {
  // This folder becomes the working directory, while the tool and its log live in another one, so
  // the log is found by its full path whatever the current directory is.
  TempDir dir;
  TempDir tools;
  tvl::test::ToolSwap swap(recording_ffmpeg(tools), "ffprobe");
  // Lengthening reads the clip's duration before it runs ffmpeg, so this file must be real audio.
  // The other inputs need not exist, since the recording tool never opens them.
  write_tone(dir.file("concat:short.wav"), 1.0);
  // The working directory belongs to the whole process, so it is saved here to be put back for
  // later tests.
  const std::string saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<std::pair<std::size_t, std::string>> files;  // position in the arguments, absolute name
  };
  // The positions count from 0 in the argument list. In the reference cut, "-i" is argument 5, so
  // the input is 6, and the output comes last at 14.
  const Case cases[] = {
      {"reference cut", [] { tts::extract_reference_audio("concat:a.mp4|b.mp4", 1.0, 2.0, "http:ref.wav"); },
       {{6, dir.file("concat:a.mp4|b.mp4")}, {14, dir.file("http:ref.wav")}}},
      {"lengthening", [] { tts::ensure_reference_min_duration("concat:short.wav", 5.0); },
       {{4, dir.file("concat:short.wav")}, {13, dir.file("concat:short_repeated_temp.wav")}}},
      {"conversion", [] { tts::convert_mp3_to_wav("concat:reply.mp3", "pipe:out.wav"); },
       {{2, dir.file("concat:reply.mp3")}, {9, dir.file("pipe:out.wav")}}},
  };
  for (const auto& c : cases) {
    // The log is appended to, so without this the positions would be read from the first case's
    // command each time.
    tvl::fs::remove_file(tools.file("args.log"));
    tvl::test::capture_output([&] {
      // The recording tool produces no output, so a call may well fail. Only the arguments it
      // passed matter here, and they are logged before that.
      try {
        c.call();
      } catch (const std::exception&) {
      }
    });
    const auto args = recorded_args(tools);
    for (const auto& [position, file] : c.files) {
      ASSERT_LT(position, args.size()) << c.name;
      EXPECT_EQ(args[position], file) << c.name;
    }
  }
  std::filesystem::current_path(saved);
}
