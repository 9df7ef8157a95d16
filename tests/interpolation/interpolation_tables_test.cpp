/*
 * Pins the lookup tables behind the interpolation runtime: the platform word, the manifest of
 * expected file sizes and digests, and a few fixed sets. The manifest tests rewrite one JSON file
 * in a temporary folder and load it again after each change, so a result depends on the file's
 * current content. A manifest that cannot be used yields an empty table instead of an exception.
 */
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "interpolation/execution_profiles.hpp"
#include "interpolation/rife_errors.hpp"
#include "interpolation/trusted_runtime.hpp"
#include "platform/fs.hpp"
#include "support/media.hpp"

namespace ip = tvl::interpolation;

namespace {

// Truncation lets each case replace the previous manifest, and the temporary stream is closed at
// the end of the statement, so the loader sees the full content.
void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

TEST(InterpolationTables, PlatformWord) {
#if defined(__APPLE__)
  const std::string os = "darwin-";
#else
  const std::string os = "linux-";
#endif
  // The system part is fixed at build time. Of the words tried, just the lower-case "arm64" and
  // "aarch64" map to arm64; "ARM64" and the empty word fall through to x64.
  EXPECT_EQ(ip::rife_platform_word("arm64"), os + "arm64");
  EXPECT_EQ(ip::rife_platform_word("aarch64"), os + "arm64");
  EXPECT_EQ(ip::rife_platform_word("x86_64"), os + "x64");
  EXPECT_EQ(ip::rife_platform_word("ARM64"), os + "x64");
  EXPECT_EQ(ip::rife_platform_word(""), os + "x64");
}

TEST(InterpolationTables, ManifestTable) {
  tvl::test::TempDir dir;
  // The loader is given the folder, so it must find the manifest under this exact name.
  const std::string manifest = dir.file("macos-rife-manifest.json");
  const std::string three =
      R"({"platform": "darwin-arm64", "files": [)"
      R"({"path": "rife-ncnn-vulkan", "size": 100, "sha256": "aa"},)"
      R"({"path": "rife-v4.6/flownet.bin", "size": 200, "sha256": "bb"},)"
      R"({"path": "rife-v4.6/flownet.param", "size": 300, "sha256": "cc"}]})";

  write(manifest, three);
  const ip::TrustedRifeFiles table = ip::load_trusted_rife_manifest(dir.path(), "darwin-arm64");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("rife-v4.6/flownet.bin"), (ip::TrustedRifeFile{200, "bb"}));
  EXPECT_EQ(table.at("rife-ncnn-vulkan"), (ip::TrustedRifeFile{100, "aa"}));
  EXPECT_EQ(table.at("rife-v4.6/flownet.param"), (ip::TrustedRifeFile{300, "cc"}));

  // Another platform, or one that differs only in letter case: empty.
  EXPECT_TRUE(ip::load_trusted_rife_manifest(dir.path(), "darwin-x64").empty());
  EXPECT_TRUE(ip::load_trusted_rife_manifest(dir.path(), "Darwin-arm64").empty());

  // Size and digest are kept exactly as written, whatever their kind.
  write(manifest, R"({"platform": "p", "files": [{"path": "a", "size": "12", "sha256": 5}]})");
  // The string "12" stays a string and the number 5 stays a number. A converted value would not
  // compare equal here.
  EXPECT_EQ(ip::load_trusted_rife_manifest(dir.path(), "p").at("a"), (ip::TrustedRifeFile{"12", 5}));

  // A repeated path keeps the later element.
  write(manifest, R"({"platform": "p", "files": [{"path": "a", "size": 1, "sha256": "x"},)"
                  R"({"path": "a", "size": 2, "sha256": "y"}]})");
  EXPECT_EQ(ip::load_trusted_rife_manifest(dir.path(), "p").at("a"), (ip::TrustedRifeFile{2, "y"}));
}

TEST(InterpolationTables, BrokenManifestsLeaveTheTableEmpty) {
  tvl::test::TempDir dir;
  const std::string manifest = dir.file("macos-rife-manifest.json");
  EXPECT_TRUE(ip::load_trusted_rife_manifest(dir.path(), "p").empty());  // no file
  // One bad element discards the whole table: in the first case "a" is complete, but "b" has no
  // digest, so neither is kept. The last case holds a byte that is not valid UTF-8.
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
    EXPECT_TRUE(ip::load_trusted_rife_manifest(dir.path(), "p").empty()) << text;
  }
  // A directory in place of the file.
  std::remove(manifest.c_str());
  // The file left by the loop has to be removed first, or no directory could take its name.
  tvl::fs::make_dirs(manifest);
  EXPECT_TRUE(ip::load_trusted_rife_manifest(dir.path(), "p").empty());
}

TEST(InterpolationTables, Constants) {
  EXPECT_EQ(ip::trusted_rife_optional_files(), (std::set<std::string>{".tvl-ready.json", "LICENSE"}));
  EXPECT_EQ(ip::trusted_rife_directories(), (std::set<std::string>{"rife-v4.6"}));
  // Holds as long as nothing earlier in the same process has filled the cache.
  EXPECT_TRUE(ip::rife_profile_cache().empty());
  // The retryable kinds are caught as one.
  try {
    // Throws the derived type and catches the base by reference, which keeps the object and its
    // message intact.
    throw ip::RifeVisualCorruptionError("bad frames");
  } catch (const ip::RifeRetryableError& e) {
    EXPECT_STREQ(e.what(), "bad frames");
  }
  EXPECT_TRUE((std::is_base_of_v<tvl::RuntimeError, ip::RifeDeviceError>));
}
