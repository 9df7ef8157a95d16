/*
 * Checks the set-up of alignment rendering: the tool paths it fixes, the platform word, the table
 * read from a manifest, and some constants. The manifest tests write JSON text into a temporary
 * folder and load it back, expecting an empty table for input that does not fit. The first test
 * needs a process in which set-up has not yet run, because the first call decides the paths and a
 * later one leaves them alone.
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

namespace al = tvl::alignment;

namespace {

// The unnamed stream is closed at the end of the statement, so a caller can load the file at once.
// Truncation lets one path be rewritten case after case.
void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

// Runs first in this executable: set-up has not happened yet.
TEST(AlignmentSetup, ToolPathsAreFixedOnceAtSetUp) {
  tvl::test::TempDir dir;
  tvl::fs::make_dirs(dir.path() + "/ffmpeg/bin");
  const std::string copy = dir.path() + "/ffmpeg/bin/ffmpeg";
  write(copy, "#!/bin/sh\n");
  ::chmod(copy.c_str(), 0755);
  const std::string saved = tvl::backend_dir();
  tvl::set_backend_dir(dir.path());
  al::setup_alignment();
  // Put back at once, so the checks below see paths kept from set-up and not ones looked up again
  // in the current backend folder.
  tvl::set_backend_dir(saved);
  EXPECT_EQ(tvl::ffmpeg_exe(), copy);
  // No ffprobe was placed beside the ffmpeg copy, so the bare command name is used.
  EXPECT_EQ(tvl::ffprobe_exe(), "ffprobe");
  std::remove(copy.c_str());
  // The copy is gone and the backend folder is the old one, so a second search would give another
  // answer.
  al::setup_alignment();
  EXPECT_EQ(tvl::ffmpeg_exe(), copy);
}

TEST(AlignmentSetup, PlatformWord) {
#if defined(__APPLE__)
  const std::string os = "darwin-";
#else
  const std::string os = "linux-";
#endif
  EXPECT_EQ(al::rife_platform_word("arm64"), os + "arm64");
  EXPECT_EQ(al::rife_platform_word("aarch64"), os + "arm64");
  EXPECT_EQ(al::rife_platform_word("x86_64"), os + "x64");
  // Letter case counts: "ARM64" is not taken for "arm64" and gets x64, just as an empty machine
  // name does.
  EXPECT_EQ(al::rife_platform_word("ARM64"), os + "x64");
  EXPECT_EQ(al::rife_platform_word(""), os + "x64");
}

TEST(AlignmentSetup, ManifestTable) {
  tvl::test::TempDir dir;
  const std::string manifest = dir.file("macos-rife-manifest.json");
  const std::string three =
      R"({"platform": "darwin-arm64", "files": [)"
      R"({"path": "rife-ncnn-vulkan", "size": 100, "sha256": "aa"},)"
      R"({"path": "rife-v4.6/flownet.bin", "size": 200, "sha256": "bb"},)"
      R"({"path": "rife-v4.6/flownet.param", "size": 300, "sha256": "cc"}]})";

  write(manifest, three);
  const al::TrustedRifeFiles table = al::load_trusted_rife_manifest(dir.path(), "darwin-arm64");
  ASSERT_EQ(table.size(), 3u);
  // Entries are keyed by the whole path text, folder part included, and hold size, then digest.
  EXPECT_EQ(table.at("rife-v4.6/flownet.bin"), (al::TrustedRifeFile{200, "bb"}));
  EXPECT_EQ(table.at("rife-ncnn-vulkan"), (al::TrustedRifeFile{100, "aa"}));
  EXPECT_EQ(table.at("rife-v4.6/flownet.param"), (al::TrustedRifeFile{300, "cc"}));

  // Another platform, or one that differs only in letter case: empty.
  EXPECT_TRUE(al::load_trusted_rife_manifest(dir.path(), "darwin-x64").empty());
  EXPECT_TRUE(al::load_trusted_rife_manifest(dir.path(), "Darwin-arm64").empty());

  // Size and digest are kept exactly as written, whatever their kind.
  write(manifest, R"({"platform": "p", "files": [{"path": "a", "size": "12", "sha256": 5}]})");
  EXPECT_EQ(al::load_trusted_rife_manifest(dir.path(), "p").at("a"), (al::TrustedRifeFile{"12", 5}));

  // A repeated path keeps the later element.
  write(manifest, R"({"platform": "p", "files": [{"path": "a", "size": 1, "sha256": "x"},)"
                  R"({"path": "a", "size": 2, "sha256": "y"}]})");
  EXPECT_EQ(al::load_trusted_rife_manifest(dir.path(), "p").at("a"), (al::TrustedRifeFile{2, "y"}));
}

TEST(AlignmentSetup, BrokenManifestsLeaveTheTableEmpty) {
  tvl::test::TempDir dir;
  const std::string manifest = dir.file("macos-rife-manifest.json");
  EXPECT_TRUE(al::load_trusted_rife_manifest(dir.path(), "p").empty());  // no file
  // In the first text, element "a" is complete and "b" lacks its digest; the table must come out
  // empty, not holding "a" alone. The last text has a byte inside a string that is not valid
  // UTF-8.
  const std::string cases[] = {
      R"({"platform": "p", "files": [{"path": "a", "size": 1, "sha256": "x"}, {"path": "b", "size": 2}]})",
      R"({"platform": "p", "files": []})",
      R"({"platform": "p"})",
      R"({"platform": "p", "files": {"path": "a"}})",
      R"({"platform": "p", "files": ["a"]})",
      R"({"platform": "p", "files": [{"path": ["a"], "size": 1, "sha256": "x"}]})",
      R"({"files": [{"path": "a", "size": 1, "sha256": "x"}]})",
      R"([{"platform": "p"}])",
      "not json",
      "{\"platform\": \"p\xff\", \"files\": []}",
  };
  for (const std::string& text : cases) {
    write(manifest, text);
    EXPECT_TRUE(al::load_trusted_rife_manifest(dir.path(), "p").empty()) << text;
  }
  // A directory in place of the file.
  std::remove(manifest.c_str());
  tvl::fs::make_dirs(manifest);
  EXPECT_TRUE(al::load_trusted_rife_manifest(dir.path(), "p").empty());
}

TEST(AlignmentSetup, Constants) {
  EXPECT_EQ(al::ADVANCED_OUTPUT_FPS, 30);
  EXPECT_EQ(al::ADVANCED_SAMPLE_RATE, 44100);
  EXPECT_EQ(al::INTERMEDIATE_CRF, "12");
  // The LL suffix makes the product 64-bit: 48 GiB is 51539607552, beyond a 32-bit int.
  EXPECT_EQ(al::RIFE_MAX_ESTIMATED_TEMP_BYTES, 48LL * 1024 * 1024 * 1024);
  EXPECT_EQ(al::RIFE_MIN_FREE_RESERVE_BYTES, 2LL * 1024 * 1024 * 1024);
  EXPECT_EQ(al::WRAP_BREAK_AFTER, "\uFF0C\u3002\uFF01\uFF1F\uFF1B\u3001\uFF1A,.!?;: ");
  EXPECT_EQ(al::trusted_rife_optional_files(), (std::set<std::string>{".tvl-ready.json", "LICENSE"}));
  EXPECT_EQ(al::trusted_rife_directories(), (std::set<std::string>{"rife-v4.6"}));
  EXPECT_TRUE(al::rife_profile_cache().empty());
  // The retryable kinds are caught as one.
  try {
    // Thrown as the derived kind and caught by reference to its base, so the message arrives
    // unchanged.
    throw al::RifeVisualCorruptionError("bad frames");
  } catch (const al::RifeRetryableError& e) {
    EXPECT_STREQ(e.what(), "bad frames");
  }
  EXPECT_TRUE((std::is_base_of_v<tvl::RuntimeError, al::RifeDeviceError>));
}
