/*
 * Checks that alignment set-up looks up the ffmpeg and ffprobe paths once and keeps them, and pins
 * the values of the render constants.
 */
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "media/render_constants.hpp"
#include "platform/fs.hpp"
#include "runtime/tool_paths.hpp"
#include "support/media.hpp"


namespace {

void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

// Runs first in this executable: set-up has not happened yet.
TEST(AlignmentSetup, ToolPathsAreFixedOnceAtSetUp) {
  tvl::test::TempDir dir;
  tvl::fs::make_dirs(dir.path() + "/ffmpeg/bin");
  const std::string copy = dir.path() + "/ffmpeg/bin/ffmpeg";
  // Set-up only has to find this script; the test compares its path and never runs it.
  write(copy, "#!/bin/sh\n");
  ::chmod(copy.c_str(), 0755);
  const std::string saved = tvl::runtime::backend_dir();
  tvl::runtime::set_backend_dir(dir.path());
  tvl::media::setup_alignment();
  tvl::runtime::set_backend_dir(saved);
  EXPECT_EQ(tvl::runtime::ffmpeg_exe(), copy);
  // The folder holds no ffprobe, so the bare name is left.
  EXPECT_EQ(tvl::runtime::ffprobe_exe(), "ffprobe");
  std::remove(copy.c_str());
  // With the copy gone, a second lookup could not give this path, so an equal result shows that
  // the first one was kept.
  tvl::media::setup_alignment();
  EXPECT_EQ(tvl::runtime::ffmpeg_exe(), copy);
}

TEST(AlignmentSetup, Constants) {
  EXPECT_EQ(tvl::media::ADVANCED_OUTPUT_FPS, 30);
  EXPECT_EQ(tvl::media::ADVANCED_SAMPLE_RATE, 44100);
  EXPECT_EQ(tvl::media::INTERMEDIATE_CRF, "12");
  EXPECT_EQ(tvl::media::RIFE_MAX_ESTIMATED_TEMP_BYTES, 48LL * 1024 * 1024 * 1024);
  EXPECT_EQ(tvl::media::RIFE_MIN_FREE_RESERVE_BYTES, 2LL * 1024 * 1024 * 1024);
}
