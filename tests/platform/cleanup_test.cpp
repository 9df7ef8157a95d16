// The cleanup registry: what the termination handlers remove, and the sweep
// of scratch entries whose process is gone.
#include "platform/cleanup.hpp"

#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/media.hpp"
#include "support/test_util.hpp"

namespace {

namespace cleanup = tvl::cleanup;

TEST(Cleanup, SweepRemovesOnlyTheScratchOfEndedProcesses) {
  tvl::test::TempDir dir;
  tvl::test::TempDir outside;
  tvl::fs::write_file_atomic(outside.file("keep"), "x");
  const std::string ended = std::to_string(tvl::test::ended_process_id());
  const std::string own = std::to_string(::getpid());
  const tvl::test::LivingChild child;
  const std::string living = std::to_string(child.pid());
  enum Kind { File, Folder, Link };
  struct Case {
    std::string name;
    Kind kind;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"_out_" + ended + "_abcdefgh_render_tmp.mp4", File, true},
      {"_out_" + ended + "_a_c_e_gh_render_tmp.mp4", File, true},
      {"_out_" + ended + "_abcdefgh_render_tmp.mp4.part", File, false},  // another suffix
      {"_out_" + ended + "_abcdefg_render_tmp.mp4", File, false},        // remainder too short
      {"_out_" + ended + "_abcdefghi_render_tmp.mp4", File, false},      // remainder too long
      {"_out_5_" + ended + "_abcdefgh_render_tmp.mp4", File, false},     // the target out_5's
      {"_out_" + own + "_abcdefgh_render_tmp.mp4", File, false},         // this process's
      {"_out_1_abcdefgh_render_tmp.mp4", File, false},                   // a living process's
      {"_out_" + living + "_abcdefgh_render_tmp.mp4", File, false},      // a living child's
      {"_out_render_tmp.mp4", File, false},
      {"_out_x" + ended + "_abcdefgh_render_tmp.mp4", File, false},
      {"out_" + ended + "_abcdefgh_render_tmp.mp4", File, false},
      {"_out_" + ended + "_abcdefgh_render_tmp.mp4.d", Folder, false},
      {"_tvl_work_" + ended + "_abcdefgh", Folder, true},
      {"_tvl_work_" + ended + "_12345678", Link, true},
      {"_tvl_work_1_abcdefgh", Folder, false},
      {"_tvl_work_" + living + "_abcdefgh", Folder, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    if (c.kind == File) tvl::fs::write_file_atomic(path, "x");
    if (c.kind == Folder) {
      tvl::fs::make_dirs(path + "/inner");
      tvl::fs::write_file_atomic(path + "/inner/file", "x");
    }
    if (c.kind == Link) {
      ASSERT_EQ(::symlink(outside.path().c_str(), path.c_str()), 0);
    }
  }
  cleanup::sweep_orphans(dir.path(), "_out_", {"_render_tmp.mp4"});
  cleanup::sweep_orphans(dir.path(), "_tvl_work_");
  for (const Case& c : cases) {
    struct stat st {};
    EXPECT_EQ(::lstat(dir.file(c.name).c_str(), &st) != 0, c.swept) << c.name;
  }
  EXPECT_EQ(tvl::fs::read_file(outside.file("keep")), "x");  // a link is removed, not followed
  cleanup::sweep_orphans(dir.file("no_such_folder"), "_out_");  // nothing to sweep, no error
}

// The system probe's answer for pid 1 as an unprivileged user sees it: from
// a child that gives up root first when the test runs as root. None when
// pid 1 is this user's own (then no process of another user is at hand).
std::optional<int> probe_of_another_users_process() {
  if (::getuid() != 0) {
    struct stat st {};
    if (::stat("/proc/1", &st) != 0 || st.st_uid == ::getuid()) return std::nullopt;
    return cleanup::system_signal_probe()(1);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
    ::_exit(dropped ? cleanup::system_signal_probe()(1) : 255);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) {
    return std::nullopt;
  }
  return WEXITSTATUS(status);
}

// Only "no such process" means gone: a process that may not be signalled
// (another user's: EPERM) or any other answer keeps its scratch.
TEST(Cleanup, SweepTakesOnlyNoSuchProcessForGone) {
  const tvl::test::LivingChild child;
  EXPECT_EQ(cleanup::system_signal_probe()(child.pid()), 0);
  EXPECT_EQ(cleanup::system_signal_probe()(tvl::test::ended_process_id()), ESRCH);
  if (const std::optional<int> answer = probe_of_another_users_process()) {
    EXPECT_EQ(*answer, EPERM);
  }
  struct Case {
    int answer;  // of the probe
    bool swept;
  };
  for (const Case c : {Case{ESRCH, true}, Case{EPERM, false}, Case{0, false}, Case{EINVAL, false}}) {
    tvl::test::TempDir dir;
    const std::string name = dir.file("_out_4242_abcdefgh_render_tmp.mp4");
    tvl::fs::write_file_atomic(name, "x");
    std::vector<pid_t> asked;
    cleanup::sweep_orphans(dir.path(), "_out_", {"_render_tmp.mp4"}, [&](pid_t pid) {
      asked.push_back(pid);
      return c.answer;
    });
    EXPECT_EQ(asked, std::vector<pid_t>{4242}) << c.answer;
    EXPECT_EQ(!tvl::paths::exists(name), c.swept) << c.answer;
  }
}

TEST(Cleanup, ScratchPrefixNamesThisProcess) {
  EXPECT_EQ(cleanup::scratch_prefix("tvl_mix_"), "tvl_mix_" + std::to_string(::getpid()) + "_");
}

// A child registers scratch, then ends by each termination signal; the
// handler removes the registered files and folders (a folder with its
// content, links inside it not followed) and nothing else.
TEST(Cleanup, TerminationRemovesRegisteredFilesAndFolders) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    tvl::test::TempDir dir;
    tvl::test::TempDir outside;
    tvl::fs::write_file_atomic(outside.file("keep"), "x");
    const std::string folder = dir.file("work");
    const std::string file = dir.file("scratch.wav");
    const std::string released = dir.file("published.mp4");
    tvl::fs::make_dirs(folder + "/a/b/c");
    for (const char* name : {"/one", "/a/two", "/a/b/c/three"}) std::ofstream(folder + name) << "x";
    // More entries than one read of a folder listing returns.
    for (int i = 0; i < 300; ++i) std::ofstream(folder + "/a/many" + std::to_string(i)) << "x";
    ASSERT_EQ(::symlink(outside.path().c_str(), (folder + "/a/link").c_str()), 0);
    tvl::fs::write_file_atomic(file, "x");
    tvl::fs::write_file_atomic(released, "x");
    tvl::fs::write_file_atomic(dir.file("unregistered"), "x");

    const pid_t child = ::fork();
    if (child == 0) {
      cleanup::install_termination_handlers();
      cleanup::TempDirGuard work(folder);
      cleanup::TempFileGuard scratch(file);
      cleanup::TempFileGuard published(released);
      published.release();
      ::raise(sig);
      ::_exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_EQ(tvl::test::files_in(dir.path()), (std::vector<std::string>{"published.mp4", "unregistered"})) << sig;
    EXPECT_EQ(tvl::fs::read_file(outside.file("keep")), "x") << sig;
  }
}

TEST(Cleanup, GuardsRemoveTheirEntryUnlessReleased) {
  tvl::test::TempDir dir;
  tvl::fs::make_dirs(dir.file("gone/inner"));
  tvl::fs::make_dirs(dir.file("kept"));
  {
    cleanup::TempDirGuard gone(dir.file("gone"));
    cleanup::TempDirGuard kept(dir.file("kept"));
    kept.release();
    EXPECT_EQ(kept.path(), "");
  }
  EXPECT_EQ(tvl::test::files_in(dir.path()), std::vector<std::string>{"kept"});
}

}  // namespace
