/*
 * Checks the path functions against fixed tables of expected results, then against a real tree of
 * links. The table tests cover functions that work on the text alone, with the home folder and the
 * current folder as the only outside input. The RealpathTree fixture builds a fresh tree for each
 * of its tests, because resolving links and testing for existence depend on what is on disk.
 */
#include "platform/paths.hpp"

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/test_util.hpp"

namespace {

using namespace tvl;

// Expected values below were produced by Python 3's posixpath.

struct OneCase {
  const char* path;
  const char* expected;
};
// Exactly two leading slashes are kept, as POSIX allows them a meaning of their own, while three
// or more become one. A ".." that would climb above the root is dropped, but one that leads out of
// a relative path stays: "a/../.." gives "..".
const OneCase kNormCases[] = {
    {"", "."},
    {".", "."},
    {"/", "/"},
    {"//", "//"},
    {"///", "/"},
    {"////a", "/a"},
    {"//a/b", "//a/b"},
    {"a/./b/", "a/b"},
    {"a/../..", ".."},
    {"../a/..", ".."},
    {"/..", "/"},
    {"/../a", "/a"},
    {"a//b///c", "a/b/c"},
    {"./", "."},
    {"a/b/../../..", ".."},
    {"/a/b/../../../c", "/c"},
    {"~/x/.", "~/x"},
    {"a/.b/../c", "a/c"},
    {"...", "..."},
    {"a/..b", "a/..b"},
    {"//..", "//"},
};

TEST(Paths, NormpathLikePython) {
  for (const auto& c : kNormCases) EXPECT_EQ(paths::normpath(c.path), c.expected) << c.path;
}

struct JoinCase {
  const char* a;
  const char* b;
  const char* expected;
};
// An absolute second part discards the first, and an empty second part leaves a trailing slash.
// Nothing is normalized: "a/b" and "../c" give "a/b/../c".
const JoinCase kJoinCases[] = {
    {"a", "b", "a/b"},
    {"a/", "b", "a/b"},
    {"", "b", "b"},
    {"a", "", "a/"},
    {"a", "/b", "/b"},
    {"/", "", "/"},
    {"/a//", "b/", "/a//b/"},
    {"", "", ""},
    {"a/b", "../c", "a/b/../c"},
};

TEST(Paths, JoinLikePython) {
  for (const auto& c : kJoinCases) EXPECT_EQ(paths::join(c.a, c.b), c.expected) << c.a << " + " << c.b;
}

// Serves two tables: first and second are basename and dirname in one, root and extension in the
// other.
struct SplitCase {
  const char* path;
  const char* first;
  const char* second;
};
// Dirname loses its trailing slashes unless it consists of slashes only: "a///" gives "a", but
// "//a" keeps "//".
const SplitCase kBaseDirCases[] = {
    {"", "", ""},
    {"/", "", "/"},
    {"//", "", "//"},
    {"a", "a", ""},
    {"a/", "", "a"},
    {"/a", "a", "/"},
    {"/a/b", "b", "/a"},
    {"a/b/", "", "a/b"},
    {"//a", "a", "//"},
    {"///a//b", "b", "///a"},
    {"a//b", "b", "a"},
    {".", ".", ""},
    {"..", "..", ""},
    {"/a/b.c", "b.c", "/a"},
    {"a///", "", "a"},
};

TEST(Paths, BasenameDirnameLikePython) {
  for (const auto& c : kBaseDirCases) {
    EXPECT_EQ(paths::basename(c.path), c.first) << c.path;
    EXPECT_EQ(paths::dirname(c.path), c.second) << c.path;
  }
}

// Leading dots of the last component never start an extension, so ".env" has none while ".a.b" has
// ".b". A dot in a folder name does not count either, as in "a/b.c/d".
const SplitCase kSplitextCases[] = {
    {"a.b", "a", ".b"},
    {"a/.b", "a/.b", ""},
    {".env", ".env", ""},
    {"..env", "..env", ""},
    {"a.b.c", "a.b", ".c"},
    {"a/b.c/d", "a/b.c/d", ""},
    {"a.", "a", "."},
    {"/x/.a.b", "/x/.a", ".b"},
    {"...", "...", ""},
    {"a/..", "a/..", ""},
    {"noext", "noext", ""},
    {"a.tar.gz", "a.tar", ".gz"},
    {"dir.d/", "dir.d/", ""},
    {".a.", ".a", "."},
    {"/.bashrc", "/.bashrc", ""},
};

TEST(Paths, SplitextLikePython) {
  for (const auto& c : kSplitextCases) {
    auto [root, ext] = paths::splitext(c.path);
    EXPECT_EQ(root, c.first) << c.path;
    EXPECT_EQ(ext, c.second) << c.path;
  }
}

const OneCase kExpandCases[] = {
    {"~", "/home/tester"},
    {"~/", "/home/tester/"},
    {"~/a", "/home/tester/a"},
    {"a/~", "a/~"},
    {"~root/x", "/root/x"},
    {"~root", "/root"},
    {"~nosuchuser_zz/x", "~nosuchuser_zz/x"},
    {"", ""},
    {"x~", "x~"},
};

TEST(Paths, ExpanduserLikePython) {
  // The trailing slash is deliberate: "~/a" must give one slash after the home folder, not two.
  // The "~root" cases do not use HOME, and an unknown user leaves the path unchanged.
  tvl::test::ScopedEnv home("HOME", "/home/tester/");
  for (const auto& c : kExpandCases) EXPECT_EQ(paths::expanduser(c.path), c.expected) << c.path;
}

// With "/" as home, dropping the trailing slash leaves nothing, yet "~" must still give "/" and
// "~/a" must not become "//a".
TEST(Paths, ExpanduserWithRootHome) {
  tvl::test::ScopedEnv home("HOME", "/");
  EXPECT_EQ(paths::expanduser("~"), "/");
  EXPECT_EQ(paths::expanduser("~/a"), "/a");
}

TEST(Paths, AbspathIsLexical) {
  char buf[PATH_MAX];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  EXPECT_EQ(paths::abspath(""), cwd);
  // The folder x need not exist: "x/.." is removed from the text without looking at the disk.
  EXPECT_EQ(paths::abspath("x/../y/./z"), paths::normpath(cwd + "/y/z"));
  EXPECT_EQ(paths::abspath("/a/../b//c/"), "/b/c");
  EXPECT_EQ(paths::abspath("//a"), "//a");
}

class RealpathTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::make_temp_dir("paths_test_");
    char buf[PATH_MAX];
    // The temporary folder may itself lie behind a link. Expected paths are built on the resolved
    // base_, while dir_ keeps the name to remove.
    ASSERT_NE(::realpath(dir_.c_str(), buf), nullptr);
    base_ = buf;
    fs::make_dirs(base_ + "/real/sub");
    link("real", "lnk");
    link("lnk", "chain");
    // The two links point at each other, so following either one never ends.
    link("loop1", "loop2");
    link("loop2", "loop1");
    // A relative target counts from the link's own folder, real, so this leads to real/sub.
    link("../real/sub", "real/up");
    link("/nonexistent_tvl_dir/zz", "dangling");
    link(".", "self");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (base_ + "/" + name).c_str()), 0);
  }
  std::string dir_, base_;
};

TEST_F(RealpathTree, ResolvesLinksAndKeepsMissingTail) {
  const struct {
    const char* rel;
    const char* expected;  // relative to the tree; absolute when starting with '/'
  } cases[] = {
      {"lnk/sub", "/real/sub"},          {"chain/sub/x/y", "/real/sub/x/y"},
      {"loop1/x", "/loop1/x"},           {"loop1", "/loop1"},
      {"real/up/..", "/real"},           {"lnk/../x", "/x"},
      {"self/self/lnk", "/real"},        {"missing/../lnk", "/real"},
      {"lnk/sub/../..", ""},
  };
  // The expected text is appended to base_, so an empty one means the top of the tree. In
  // "chain/sub/x/y" two links are followed to real, and the missing "x/y" is kept as written. A
  // looping link stays in the path under its own name.
  for (const auto& c : cases)
    EXPECT_EQ(paths::realpath(base_ + "/" + c.rel), base_ + c.expected) << c.rel;
  // Checked apart from the table because the link's absolute target leaves the tree, so base_ is
  // not part of the result.
  EXPECT_EQ(paths::realpath(base_ + "/dangling/q"), "/nonexistent_tvl_dir/zz/q");
}

TEST_F(RealpathTree, ExistsIsFileIsDir) {
  fs::write_file_atomic(base_ + "/real/f.txt", "x");
  link("real/f.txt", "flink");
  EXPECT_TRUE(paths::exists(base_ + "/flink"));
  EXPECT_TRUE(paths::is_file(base_ + "/flink"));
  EXPECT_FALSE(paths::is_dir(base_ + "/flink"));
  EXPECT_TRUE(paths::is_dir(base_ + "/lnk"));
  EXPECT_FALSE(paths::is_file(base_ + "/lnk"));
  // The link itself is there, but existence is judged by its target, which is missing.
  EXPECT_FALSE(paths::exists(base_ + "/dangling"));
  EXPECT_FALSE(paths::exists(base_ + "/loop1"));
  EXPECT_FALSE(paths::exists(""));
  // The view holds three characters with a zero byte in the middle. Passed on as a C string it
  // would end after "/", which exists, so the answer must come from the full length.
  EXPECT_FALSE(paths::exists(std::string_view("/\0x", 3)));
}

}  // namespace
