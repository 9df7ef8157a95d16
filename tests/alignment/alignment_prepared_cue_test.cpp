/*
 * Checks the path from a dub file to a prepared cue: decoding to stereo float WAV at 44100 Hz,
 * naming the cache entry, creating the cache folder, reading the frame count back and applying a
 * small speed-up. Each test works in its own temporary directory, and the ones that need a working
 * decoder are skipped when ffmpeg or ffprobe is absent. Failures are checked for what they leave
 * on disk as well as for their message, because scratch files are written beside the output.
 */
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alignment/prepared_cue_cache.hpp"
#include "platform/crypto.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace al = tvl::alignment;
namespace sfs = std::filesystem;

namespace {


using tvl::test::error_of;
using tvl::test::read_wav;

// Every sample of the stand-in cues.
float quarter(std::size_t) { return 0.25f; }

bool has_suffix_file(const std::string& dir, const std::string& suffix) {
  return tvl::test::has_file_with_suffix(dir, suffix);
}

}  // namespace

TEST(PreparedCue, PrepareDecodesToStereoFloat44100) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir;
  struct Case {
    int rate;
    int channels;
  };
  // The three inputs cover a mono source at the target rate, a source that must be resampled, and
  // six channels that must be folded down to two.
  for (const Case c : {Case{44100, 1}, Case{48000, 2}, Case{44100, 6}}) {
    const std::string in = dir.file("in_" + std::to_string(c.rate) + "_" + std::to_string(c.channels) + ".wav");
    const std::string out = dir.file("out_" + std::to_string(c.channels) + ".wav");
    tvl::test::make_sine_wav(in, 1.0, c.rate, c.channels);
    const std::int64_t frames = al::prepare_tts_audio_pcm(in, out, 1.2);
    const tvl::test::WavData w = read_wav(out);
    EXPECT_EQ(w.info.frames, frames);
    EXPECT_EQ(w.info.samplerate, 44100);
    EXPECT_EQ(w.info.channels, 2);
    EXPECT_EQ(w.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // One second at 44100 Hz is 44100 frames. The range of 43001 to 44200 leaves room for a
    // resampler that does not end exactly on the second.
    EXPECT_GT(frames, 43000);
    EXPECT_LE(frames, 44100 + 100);
    if (c.channels == 1) {
      // Samples are interleaved, so frame i holds left at 2i and right at 2i + 1. A mono source
      // must fill both alike, and ASSERT stops at the first difference instead of reporting
      // thousands.
      for (std::int64_t i = 0; i < frames; ++i) ASSERT_EQ(w.samples[2 * i], w.samples[2 * i + 1]) << i;
    }
    // The gain of 1.2 must not push a sample past 0.99 in either direction; the extra 1e-6 only
    // absorbs float rounding.
    float peak = 0;
    for (float x : w.samples) peak = std::max(peak, std::fabs(x));
    EXPECT_LE(peak, 0.99f + 1e-6f);
  }
  EXPECT_FALSE(has_suffix_file(dir.path(), ".decoded.wav"));
}

TEST(PreparedCue, DecodeFailureRemovesTheScratchFile) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir;
  tvl::test::make_test_video(dir.file("silent.mp4"), 0.5, 30, 64, 48, false);
  const std::string msg = error_of([&] { al::prepare_tts_audio_pcm(dir.file("silent.mp4"), dir.file("o.wav"), 1.0); });
  // A match at position 0 means the message starts with this text. The exit code after it is left
  // open, since it is the decoder's own.
  EXPECT_EQ(msg.rfind("TTS 音频解码失败 (exit ", 0), 0u) << msg;
  EXPECT_FALSE(has_suffix_file(dir.path(), ".decoded.wav"));
  EXPECT_FALSE(sfs::exists(dir.file("o.wav")));
}

TEST(PreparedCue, CacheKeyAndEntryPath) {
  tvl::test::TempDir dir;
  const std::string src = dir.file("Dub_1.wav");
  std::ofstream(src) << "abc";
  const std::string entry = al::prepared_audio_cache_path(dir.file("cache"), src, 1.2);
  // Name: lower-case SHA-256 hex of the key + ".wav".
  const std::string key = al::prepared_cache_key(src, 1.2);
  EXPECT_EQ(entry, dir.file("cache") + "/" + tvl::crypto::sha256_hex(key) + ".wav");
  using namespace std::string_literals;
  // The key joins path, modification time, size (3 bytes for "abc"), gain to four decimals and
  // sample rate with NUL bytes. The s suffix keeps the embedded NULs, which a plain C string would
  // end at. The literals are split because "\03" in one piece would be read as a single octal
  // escape.
  EXPECT_EQ(key, src + "\0"s + std::to_string(tvl::fs::stat(src)->mtime_ns) + "\0" "3\0" "1.2000\0" "44100"s);

  // Relative and absolute names of one file share an entry.
  const std::string saved = sfs::current_path();
  // The current directory belongs to the whole process, so it is put back right after the check.
  sfs::current_path(dir.path());
  EXPECT_EQ(al::prepared_audio_cache_path(dir.file("cache"), "./Dub_1.wav", 1.2), entry);
  sfs::current_path(saved);
  // Gains share an entry when their first four decimals agree.
  EXPECT_EQ(al::prepared_audio_cache_path(dir.file("cache"), src, 1.20004), entry);
  // 1.20004 is written as 1.2000 in the key and 1.2001 as 1.2001, so only the second changes the
  // hash.
  EXPECT_NE(al::prepared_audio_cache_path(dir.file("cache"), src, 1.2001), entry);
#if !defined(__APPLE__)
  // Letter case tells files apart here.
  std::ofstream(dir.file("dub_1.wav")) << "abc";
  EXPECT_NE(al::prepared_audio_cache_path(dir.file("cache"), dir.file("dub_1.wav"), 1.2), entry);
#endif
  // Touching the file gives a new entry.
  sfs::last_write_time(src, sfs::last_write_time(src) + std::chrono::seconds(5));
  // Path, size and gain are unchanged here, so the time stamp alone must change the key. Moving it
  // by five seconds avoids relying on the file system's clock resolution.
  EXPECT_NE(al::prepared_audio_cache_path(dir.file("cache"), src, 1.2), entry);
  EXPECT_THROW(al::prepared_audio_cache_path(dir.file("cache"), dir.file("missing.wav"), 1.2), tvl::FileNotFoundError);
}

TEST(PreparedCue, EnsureCache) {
  tvl::test::TempDir dir;
  // No value and an empty string both mean that no cache is wanted. Otherwise missing parents are
  // created too, and a folder that already exists is accepted.
  EXPECT_FALSE(al::ensure_prepared_cache(std::nullopt));
  EXPECT_FALSE(al::ensure_prepared_cache(std::string()));
  EXPECT_EQ(al::ensure_prepared_cache(dir.file("a/b")), dir.file("a/b"));
  EXPECT_TRUE(sfs::is_directory(dir.file("a/b")));
  EXPECT_EQ(al::ensure_prepared_cache(dir.file("a/b")), dir.file("a/b"));

  std::ofstream(dir.file("plain")) << "x";
  // The starting value shows that the call really returned nothing: a folder cannot be made below
  // a plain file, and that failure is printed rather than thrown.
  std::optional<std::string> got = "unchanged";
  const auto out = tvl::test::capture_output([&] { got = al::ensure_prepared_cache(dir.file("plain/cache")); });
  EXPECT_FALSE(got);
  EXPECT_EQ(out.out, "[Timeline] 无法准备预处理缓存目录，本次不复用: [Errno 20] Not a directory: '" +
                         dir.file("plain/cache") + "'\n");
}

TEST(PreparedCue, SampleCountFromHeader) {
  tvl::test::TempDir dir;
  // The count is in frames, and a mono 16-bit file is accepted. The checks that follow refuse a
  // wrong rate, a file without frames and a file that is no WAV.
  tvl::test::write_wav(dir.file("mono.wav"), 1234, 44100, 1, SF_FORMAT_PCM_16, quarter);
  EXPECT_EQ(al::read_prepared_sample_count(dir.file("mono.wav")), 1234);
  tvl::test::write_wav(dir.file("rate.wav"), 100, 48000, 2, SF_FORMAT_FLOAT, quarter);
  EXPECT_EQ(error_of([&] { al::read_prepared_sample_count(dir.file("rate.wav")); }),
            "cached cue has the wrong sample rate");
  tvl::test::write_wav(dir.file("empty.wav"), 0, 44100, 2, SF_FORMAT_FLOAT, quarter);
  EXPECT_EQ(error_of([&] { al::read_prepared_sample_count(dir.file("empty.wav")); }), "cached cue is empty");
  std::ofstream(dir.file("junk.wav")) << "not a wav file at all";
  EXPECT_EQ(error_of([&] { al::read_prepared_sample_count(dir.file("junk.wav")); }).rfind("Error opening '", 0), 0u);
}

TEST(PreparedCue, MicroSpeedup) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir;
  tvl::test::make_sine_wav(dir.file("dub.wav"), 1.0);
  const std::string prepared = dir.file("prepared.wav");
  // With the rate unchanged, one second must give exactly 44100 frames. The speed-up below then
  // expects 44100 / 1.05 = 42000, with 100 frames of tolerance for the tempo change.
  ASSERT_EQ(al::prepare_tts_audio_pcm(dir.file("dub.wav"), prepared, 1.0), 44100);
  const std::string before = tvl::fs::read_file(prepared);
  const std::int64_t frames = al::apply_micro_speedup(prepared, 1.05, dir.file("fast.wav"));
  EXPECT_NEAR(static_cast<double>(frames), 42000.0, 100.0);
  const tvl::test::WavData w = read_wav(dir.file("fast.wav"));
  EXPECT_EQ(w.info.frames, frames);
  EXPECT_EQ(w.info.channels, 2);
  EXPECT_EQ(w.info.samplerate, 44100);
  // The speed-up writes to a separate file, so its input must stay the same byte for byte.
  EXPECT_EQ(tvl::fs::read_file(prepared), before);
  EXPECT_FALSE(has_suffix_file(dir.path(), ".tempo.wav"));

  // A failed speed-up leaves the output untouched and no scratch file.
  std::ofstream(dir.file("keep.wav")) << "old";
  const std::string msg = error_of([&] { al::apply_micro_speedup(dir.file("missing.wav"), 1.05, dir.file("keep.wav")); });
  EXPECT_EQ(msg.rfind("TTS 音频微提速失败 (exit ", 0), 0u) << msg;
  EXPECT_EQ(tvl::fs::read_file(dir.file("keep.wav")), "old");
  EXPECT_FALSE(has_suffix_file(dir.path(), ".tempo.wav"));
}
