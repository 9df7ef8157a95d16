// The media helpers of the test support library make what they promise.
#include "support/media.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace proc = tvl::proc;
using tvl::test::TempDir;

namespace {

// "codec_type,channels,sample_rate,width,height,r_frame_rate" per stream and the duration.
std::string probe(const std::string& path) {
  // nk=0 keeps the field names and p=0 drops the section names, so fields come out as key=value
  // joined by a bar, and the tests can search for single ones.
  auto r = proc::run({"ffprobe", "-v", "error", "-show_entries",
                      "stream=codec_type,codec_name,channels,sample_rate,width,height,r_frame_rate,pix_fmt:format=duration",
                      "-of", "compact=p=0:nk=0", path});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return r.stdout_text;
}

double duration(const std::string& path) {
  auto r = proc::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
  // p=0 leaves the bare number on the line. Empty output makes stod throw, which fails the calling
  // test.
  return std::stod(r.stdout_text);
}

}  // namespace

TEST(Media, TempDirIsCreatedAndRemoved) {
  std::string kept;
  {
    TempDir d("tvl_media_test_");
    kept = d.path();
    EXPECT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_EQ(d.file("a.txt"), kept + "/a.txt");
    // A nested directory, so that removing the parent has to be recursive.
    std::filesystem::create_directories(d.file("sub/deeper"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Media, AudioFiles) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg");
  TempDir d;
  tvl::test::make_sine_wav(d.file("sine.wav"), 1.5, 22050, 1, 1000);
  auto p = probe(d.file("sine.wav"));
  EXPECT_NE(p.find("codec_name=pcm_s16le"), std::string::npos) << p;
  EXPECT_NE(p.find("sample_rate=22050"), std::string::npos) << p;
  EXPECT_NE(p.find("channels=1"), std::string::npos) << p;
  EXPECT_NEAR(duration(d.file("sine.wav")), 1.5, 0.01);

  tvl::test::make_silence_wav(d.file("quiet.wav"), 0.5);
  p = probe(d.file("quiet.wav"));
  // Neither rate nor channel count was passed, so these two checks pin the helper's defaults.
  EXPECT_NE(p.find("sample_rate=44100"), std::string::npos) << p;
  EXPECT_NE(p.find("channels=2"), std::string::npos) << p;
  EXPECT_NEAR(duration(d.file("quiet.wav")), 0.5, 0.01);

  // The parent directory does not exist, so the failed write must surface as an exception and not
  // just as a missing file.
  EXPECT_THROW(tvl::test::make_sine_wav(d.file("no/such/dir/x.wav"), 1.0), std::runtime_error);
}

TEST(Media, TestVideo) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg");
  TempDir d;
  tvl::test::make_test_video(d.file("v.mp4"), 1.0, 25, 160, 120);
  auto p = probe(d.file("v.mp4"));
  EXPECT_NE(p.find("codec_name=h264"), std::string::npos) << p;
  // Depends on ffprobe printing the two fields side by side in this order.
  EXPECT_NE(p.find("width=160|height=120"), std::string::npos) << p;
  EXPECT_NE(p.find("pix_fmt=yuv420p"), std::string::npos) << p;
  EXPECT_NE(p.find("r_frame_rate=25/1"), std::string::npos) << p;
  EXPECT_NE(p.find("codec_name=aac"), std::string::npos) << p;

  tvl::test::make_test_video(d.file("mute.mp4"), 0.5, 30, 64, 48, false);
  p = probe(d.file("mute.mp4"));
  // Searches for the stream type and not for aac, so audio in any codec would fail the check.
  EXPECT_EQ(p.find("codec_type=audio"), std::string::npos) << p;
}

TEST(Media, SpeechWav) {
  TVL_SKIP_UNLESS_PROGRAMS("espeak-ng");
  TempDir d;
  tvl::test::make_speech_wav(d.file("speech.wav"), "Hello there, this is a test.");
  // Only a lower bound, since the exact length depends on the synthesized voice.
  EXPECT_GT(duration(d.file("speech.wav")), 0.8);
}
