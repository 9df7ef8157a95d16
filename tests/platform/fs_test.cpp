/*
 * Checks the file helpers of tvl::fs on real files: atomic writes, unique temporary entries,
 * removal, folder creation, stat, and the checks on input and output paths. Each fixture test
 * works in its own temporary folder, which is removed afterwards. Many tests look at the folder's
 * listing as well as the call's result, because a leftover temporary or a wrongly touched
 * neighbour shows only there. Failures are expected as std::system_error with the OS error, or as
 * ValueError for a name holding a NUL.
 */
#include "platform/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "support/test_util.hpp"

namespace {

using namespace tvl;

// Gives each test a fresh folder. Since make_temp_dir and remove_all are themselves under test
// here, a fault in either can show up in any of these tests.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::make_temp_dir("fs_test_"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Names directly inside d, hidden ones included and without descending, so leftover temporaries
  // are seen whatever they are called.
  std::set<std::string> entries(const std::string& d) const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d)) names.insert(e.path().filename().string());
    return names;
  }
  std::string dir_;
};

TEST_F(FsTest, ReadMissingFileThrowsWithErrno) {
  try {
    fs::read_file(path("missing"));
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    // The message has to name the file, not only the error.
    EXPECT_NE(std::string(e.what()).find(path("missing")), std::string::npos);
  }
  EXPECT_THROW(fs::read_file(dir_ + "/"), std::system_error);  // a directory
}

TEST_F(FsTest, AtomicWriteReplacesAndLeavesNoTemporaries) {
  // 300000 bytes that run through all 256 values, NUL included, so text handling or a short write
  // would change the content. The later empty write checks that nothing of the longer content
  // stays.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  fs::write_file_atomic(path("out.bin"), "old");
  fs::write_file_atomic(path("out.bin"), big);
  EXPECT_EQ(fs::read_file(path("out.bin")), big);
  fs::write_file_atomic(path("out.bin"), "");
  EXPECT_EQ(fs::read_file(path("out.bin")), "");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"out.bin"});
}

TEST_F(FsTest, AtomicWriteModeAndFailure) {
  fs::write_file_atomic(path("secret"), "k", 0600);
  struct stat st {};
  ASSERT_EQ(::stat(path("secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The missing parent folders are not created by the write; that is an error.
  EXPECT_THROW(fs::write_file_atomic(path("no/such/dir/file"), "x"), std::system_error);
  // A target that is a directory: the rename fails and the temporary is removed.
  fs::make_dirs(path("adir"));
  EXPECT_THROW(fs::write_file_atomic(path("adir"), "x"), std::system_error);
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"adir", "secret"}));
}

TEST_F(FsTest, TempFilesAreUniqueAndEmpty) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string f = fs::make_temp_file(dir_, "pre_", ".wav");
    EXPECT_EQ(paths::dirname(f), dir_);
    EXPECT_EQ(paths::basename(f).rfind("pre_", 0), 0u) << f;
    EXPECT_TRUE(f.size() > 4 && f.substr(f.size() - 4) == ".wav") << f;
    auto st = fs::stat(f);
    // ASSERT and not EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->is_regular);
    EXPECT_EQ(st->size, 0u);
    names.insert(f);
  }
  EXPECT_EQ(names.size(), 50u);
  std::string d = fs::make_temp_dir("sub_", dir_);
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The folder is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A drawn name that is taken is never opened: whatever holds it (a file, a
// link to a file that does not exist yet, a folder) stays as it was, and the
// next drawn name is used; when every draw is taken, EEXIST.
TEST_F(FsTest, TempFileNeverOpensAnExistingName) {
  // The folder exists so that the dangling link could be followed: creating a file through it
  // would then succeed and leave outside/target behind.
  fs::make_dirs(path("outside"));
  enum Kind { File, DanglingLink, Folder };
  for (const Kind kind : {File, DanglingLink, Folder}) {
    fs::make_dirs(path("d"));
    const std::string taken = path("d/pre_taken___.wav");
    // Mode 0640 differs from the 0600 of a private file, so a change of the taken file's mode
    // would be noticed as well as a change of its content.
    if (kind == File) fs::write_file_atomic(taken, "someone else's", 0640);
    if (kind == DanglingLink) {
      ASSERT_EQ(::symlink(path("outside/target").c_str(), taken.c_str()), 0);
    }
    if (kind == Folder) fs::make_dirs(taken);
    // The injected names make the collision certain: the first draw hits the taken name and the
    // second one must be used.
    const std::string made =
        fs::make_temp_file(path("d"), "pre_", ".wav", tvl::test::names_in_turn({"taken___", "free____"}));
    EXPECT_EQ(made, path("d/pre_free____.wav")) << kind;
    EXPECT_EQ(fs::read_file(made), "") << kind;
    if (kind == File) {
      EXPECT_EQ(fs::read_file(taken), "someone else's");
      struct stat st {};
      ASSERT_EQ(::stat(taken.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    EXPECT_FALSE(paths::exists(path("outside/target"))) << kind;  // the link was not followed
    try {
      fs::make_temp_file(path("d"), "pre_", ".wav", tvl::test::names_in_turn({"taken___"}));
      ADD_FAILURE() << "no error for " << kind;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EEXIST) << kind;
    }
    // The failed call must leave nothing behind, and the taken name must still be there.
    EXPECT_EQ(entries(path("d")), (std::set<std::string>{"pre_free____.wav", "pre_taken___.wav"})) << kind;
    // The next kind uses the same names, so the folder has to start empty again.
    fs::remove_all(path("d"));
  }
}

TEST_F(FsTest, TempFifosAreUniqueNamedPipes) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    const std::string f = fs::make_temp_fifo(dir_, "pre_", ".wav");
    EXPECT_EQ(paths::dirname(f), dir_);
    EXPECT_EQ(paths::basename(f).rfind("pre_", 0), 0u) << f;
    EXPECT_TRUE(f.size() > 4 && f.substr(f.size() - 4) == ".wav") << f;
    struct stat st {};
    // lstat looks at the entry itself, and unlike opening the FIFO it cannot block for want of a
    // writer.
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    names.insert(f);
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_THROW(fs::make_temp_fifo(path("missing"), "pre_", ".wav"), std::system_error);
}

TEST_F(FsTest, TempDirFollowsTmpdir) {
  tvl::test::ScopedEnv tmpdir("TMPDIR", dir_);
  EXPECT_EQ(fs::temp_dir(), dir_);
  // Without a parent argument the folder goes into temp_dir, here the fixture's own folder, so
  // TearDown removes it too.
  EXPECT_EQ(paths::dirname(fs::make_temp_dir("x")), dir_);
  // A TMPDIR that names no existing folder is ignored in favour of /tmp. This value shadows the
  // first one and goes out of scope before it.
  tvl::test::ScopedEnv missing("TMPDIR", path("missing"));
  EXPECT_EQ(fs::temp_dir(), "/tmp");
}

TEST_F(FsTest, RemoveAllNeverFollowsLinks) {
  fs::make_dirs(path("outside"));
  fs::write_file_atomic(path("outside/keep.txt"), "keep");
  fs::make_dirs(path("tree/a/b"));
  fs::write_file_atomic(path("tree/a/b/f"), "x");
  // Links are placed at three spots: to a folder deep in the tree, to a file near its top, and as
  // the very path given to remove_all. Following any of them would reach outside/keep.txt.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside/keep.txt").c_str(), path("tree/filelink").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("toplink").c_str()), 0);

  fs::remove_all(path("toplink"));  // the link itself, not its target
  // lstat is needed here: stat would answer for the link's target.
  EXPECT_FALSE(fs::lstat(path("toplink")).has_value());
  fs::remove_all(path("tree"));
  EXPECT_FALSE(fs::lstat(path("tree")).has_value());
  EXPECT_EQ(fs::read_file(path("outside/keep.txt")), "keep");

  fs::remove_all(path("missing"));  // ignored
  fs::remove_file(path("missing"));
  fs::remove_file(path("outside/keep.txt"));
  EXPECT_FALSE(paths::exists(path("outside/keep.txt")));
}

TEST_F(FsTest, MakeDirsLikeMakedirsExistOk) {
  fs::make_dirs(path("x/y/z"));
  EXPECT_TRUE(paths::is_dir(path("x/y/z")));
  fs::make_dirs(path("x/y/z"));   // already there
  fs::make_dirs(path("x/y/z/"));  // trailing slash
  // Dots in the path are accepted; only x/v is checked, not whether w was made on the way.
  fs::make_dirs(path("x/./w/../v"));
  EXPECT_TRUE(paths::is_dir(path("x/v")));
  fs::write_file_atomic(path("file"), "f");
  // An existing entry is accepted only if it is a folder: a file at the path itself or in place of
  // a parent is an error.
  EXPECT_THROW(fs::make_dirs(path("file")), std::system_error);
  EXPECT_THROW(fs::make_dirs(path("file/sub")), std::system_error);
}

TEST_F(FsTest, StatHasNanosecondMtime) {
  fs::write_file_atomic(path("t"), "12345");
  // The first entry is the access time, the second the modification time; they differ in both
  // fields so that mixing them up shows.
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000001, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("t").c_str(), times, 0), 0);
  auto st = fs::stat(path("t"));
  ASSERT_TRUE(st.has_value());
  // 1700000001 s * 10^9 + 987654321 ns. A double could not hold this exactly, as it is far above
  // 2^53.
  EXPECT_EQ(st->mtime_ns, 1700000001987654321LL);
  EXPECT_EQ(st->size, 5u);
  EXPECT_TRUE(st->is_regular);
  EXPECT_FALSE(st->is_dir);

  ASSERT_EQ(::symlink(path("t").c_str(), path("l").c_str()), 0);
  auto followed = fs::stat(path("l"));
  auto own = fs::lstat(path("l"));
  ASSERT_TRUE(followed && own);
  // The same link seen both ways: stat reports the regular file behind it, lstat a link that is
  // neither file nor folder.
  EXPECT_TRUE(followed->is_regular);
  EXPECT_FALSE(own->is_regular);
  EXPECT_FALSE(own->is_dir);
  EXPECT_TRUE(fs::stat(dir_)->is_dir);
  EXPECT_FALSE(fs::stat(path("missing")).has_value());
}

}  // namespace

namespace {

// A name holding a NUL names no file, also when the text before the NUL
// names one: the checks answer false, everything else is a ValueError.
TEST_F(FsTest, NamesWithANulNameNoFile) {
  fs::write_file_atomic(path("a.wav"), "bytes");
  fs::make_dirs(path("d"));
  // The NUL is added as a one-character std::string, since a literal would end at it. Cut at the
  // NUL, these names would be the existing a.wav and d, so a helper that passed them on as C
  // strings would hit real entries.
  const std::string file = path("a.wav") + std::string(1, '\0') + ".mp3";
  const std::string folder = path("d") + std::string(1, '\0') + "x";
  EXPECT_FALSE(paths::exists(file));
  EXPECT_FALSE(paths::is_file(file));
  EXPECT_FALSE(paths::is_dir(folder));
  EXPECT_FALSE(fs::free_bytes(folder));
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"read", [&] { fs::read_file(file); }},
      {"stat", [&] { fs::stat(file); }},
      {"lstat", [&] { fs::lstat(file); }},
      {"atomic write", [&] { fs::write_file_atomic(file, "new"); }},
      {"make folders", [&] { fs::make_dirs(path("n") + std::string(1, '\0') + "x"); }},
      {"temporary file", [&] { fs::make_temp_file(folder, "t", ".wav"); }},
      {"temporary folder", [&] { fs::make_temp_dir("t", folder); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "embedded null byte") << c.name;
    }
  }
  // Removal of such a name is silently ignored, as for a missing file; the checks below show that
  // a.wav and d were not removed in its place.
  fs::remove_file(file);
  fs::remove_all(folder);
  EXPECT_EQ(fs::read_file(path("a.wav")), "bytes");
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"a.wav", "d"}));
  // A temporary file or folder made in the cut-off name would have landed in d.
  EXPECT_TRUE(entries(path("d")).empty());
}

// The two doors answer from the kind of the entry alone, without opening
// it: a FIFO without a writer, a device node (reached through a link, so
// that nothing of the system's could be replaced were the door to fail) and
// a folder are refused with the OS error; a name that ends in "/" is no
// target. What names nothing goes in (its reader answers it) and out.
TEST_F(FsTest, DoorsLetOnlyRegularFilesInAndOut) {
  fs::write_file_atomic(path("plain.wav"), "bytes");
  fs::make_dirs(path("folder.wav"));
  ASSERT_EQ(::mkfifo(path("pipe.wav").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", path("device.wav").c_str()), 0);
  const std::string nul = path("plain.wav") + std::string(1, '\0') + ".x";
  const std::string accepted = "<accepted>";
  struct Case {
    std::string path;
    std::string in;   // what the door in answers
    std::string out;  // what the door out answers
  };
  // "new/deeper" does not exist yet: the door out creates the parent folders of an accepted
  // target. The names ending in "/" name nothing, even plain.wav/, because a regular file is no
  // folder; so only the door out refuses them.
  const std::vector<Case> cases = {
      {path("plain.wav"), accepted, accepted},
      {path("missing.wav"), accepted, accepted},
      {path("new/deeper/out.wav"), accepted, accepted},
      {path("folder.wav"), "[Errno 21] Is a directory: '" + path("folder.wav") + "'",
       "[Errno 21] Is a directory: '" + path("folder.wav") + "'"},
      {path("pipe.wav"), "[Errno 22] Invalid argument: '" + path("pipe.wav") + "'",
       "[Errno 22] Invalid argument: '" + path("pipe.wav") + "'"},
      {path("device.wav"), "[Errno 22] Invalid argument: '" + path("device.wav") + "'",
       "[Errno 22] Invalid argument: '" + path("device.wav") + "'"},
      {path("fresh.wav/"), accepted, "[Errno 21] Is a directory: '" + path("fresh.wav/") + "'"},
      {path("plain.wav/"), accepted, "[Errno 21] Is a directory: '" + path("plain.wav/") + "'"},
      {nul, "embedded null byte", "embedded null byte"},
  };
  for (const Case& c : cases) {
    std::string in = accepted;
    try {
      // A refusal throws before the comparison, and its text replaces the accepted marker; other
      // exception types fail the test.
      EXPECT_EQ(fs::checked_input_path(c.path), paths::abspath(c.path));
    } catch (const OsError& e) {
      in = e.what();
    } catch (const ValueError& e) {
      in = e.what();
    }
    EXPECT_EQ(in, c.in) << c.path;
    const std::string out = test::error_of([&] { fs::prepare_output_target(c.path); });
    // error_of answers "<no error>" when nothing is thrown, so the table's accepted marker is
    // translated first.
    EXPECT_EQ(out, c.out == accepted ? "<no error>" : c.out) << c.path;
    if (c.out == accepted) {
      EXPECT_TRUE(paths::is_dir(paths::dirname(c.path))) << c.path;
    }
  }
  // Nothing was replaced or opened for good: the pipe is a pipe, the link a link.
  struct stat st {};
  ASSERT_EQ(::lstat(path("pipe.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(path("device.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The refused target fresh.wav/ must not have been created as a folder or file.
  EXPECT_FALSE(paths::exists(path("fresh.wav")));
  // The door in gives the absolute path, which no tool reads as a protocol.
  const std::string cwd = paths::abspath(".");
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // A relative name starting with "concat:" could be taken for a protocol; with the folder in
  // front it is plainly a path.
  EXPECT_EQ(fs::checked_input_path("concat:plain.wav"), path("concat:plain.wav"));
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

}  // namespace
