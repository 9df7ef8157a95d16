/*
 * Checks how the ffmpeg and ffprobe programs are chosen: a copy under the backend folder wins, and
 * otherwise the bare name is returned. The backend folder is set first, and each lookup then
 * examines the disk, so the tests add and remove entries between calls.
 */
#include "runtime/tool_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/fs.hpp"

namespace {

class FfmpegUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tvl::fs::make_temp_dir("ffmpeg_utils_test_");
    char buf[4096];
    // The backend folder is reported with its links resolved. A temporary folder that is itself
    // reached through a link would make the expected paths differ, so the root is resolved first.
    ASSERT_NE(::realpath(root_.c_str(), buf), nullptr);
    root_ = buf;
    tvl::fs::make_dirs(root_ + "/backend");
  }
  void TearDown() override { tvl::fs::remove_all(root_); }
  void touch(const std::string& path) { tvl::fs::write_file_atomic(path, "#!/bin/sh\n", 0755); }
  std::string root_;
};

TEST_F(FfmpegUtils, PresentCopiesWinOverBareNames) {
  tvl::runtime::set_backend_dir(root_ + "/backend");
  const std::string bin = root_ + "/backend/ffmpeg/bin";
  EXPECT_EQ(tvl::runtime::get_ffmpeg_exe(), "ffmpeg");  // folder absent
  EXPECT_EQ(tvl::runtime::get_ffprobe_exe(), "ffprobe");
  tvl::fs::make_dirs(bin);
  touch(bin + "/ffmpeg");
  EXPECT_EQ(tvl::runtime::get_ffmpeg_exe(), bin + "/ffmpeg");  // only ffmpeg present
  EXPECT_EQ(tvl::runtime::get_ffprobe_exe(), "ffprobe");
  tvl::fs::make_dirs(bin + "/ffprobe");  // any entry of that name counts
  EXPECT_EQ(tvl::runtime::get_ffprobe_exe(), bin + "/ffprobe");
  tvl::fs::remove_all(bin + "/ffmpeg");  // asked anew at every call
  EXPECT_EQ(tvl::runtime::get_ffmpeg_exe(), "ffmpeg");
  // The link entry exists but its target does not, so the lookup must follow links.
  ASSERT_EQ(::symlink((root_ + "/nowhere").c_str(), (bin + "/ffmpeg").c_str()), 0);
  EXPECT_EQ(tvl::runtime::get_ffmpeg_exe(), "ffmpeg");  // a dangling link does not count
}

TEST_F(FfmpegUtils, BackendDirIsAbsoluteWithLinksResolved) {
  ASSERT_EQ(::symlink((root_ + "/backend").c_str(), (root_ + "/link").c_str()), 0);
  // Both the link and the trailing slash must be gone from the reported folder.
  tvl::runtime::set_backend_dir(root_ + "/link/");
  EXPECT_EQ(tvl::runtime::backend_dir(), root_ + "/backend");
  tvl::fs::make_dirs(root_ + "/backend/ffmpeg/bin");
  touch(root_ + "/backend/ffmpeg/bin/ffmpeg");
  EXPECT_EQ(tvl::runtime::get_ffmpeg_exe(), root_ + "/backend/ffmpeg/bin/ffmpeg");
}

}  // namespace
