// Render job workspaces: layout, sweep of stale job directories, leases
// held across real processes, and the registry lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/render_workspace.hpp"

#include "platform/cleanup.hpp"
#include "platform/fs.hpp"
#include "support/test_util.hpp"

namespace {

namespace stdfs = std::filesystem;
using tvl::runtime::RenderWorkspace;

// Whether /proc/locks lists a blocked flock request on the file at `path`
// ("1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF").
bool someone_waits_for_lock(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The colon and the blank around the number keep inode 123 from matching 1234 or 5123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// Gives each test a parent folder of its own, so its sweeps and registry lock do not meet those of
// another test.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be an array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvl-ws-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    parent_ = tmpl;
  }
  void TearDown() override {
    // With an error code the removal does not throw, so leftovers cannot fail a test that has
    // passed.
    std::error_code ec;
    stdfs::remove_all(parent_, ec);
  }
  std::string root() const { return parent_ + "/tvl-render-workspaces"; }
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(root())) out.insert(e.path().filename().string());
    return out;
  }
  std::string parent_;
};

// lstat looks at the entry itself and not at the target of a link. The mask keeps the set-id and
// sticky bits, so a check for 0700 also fails if one of those is set.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A child process that opens a workspace under `parent`, reports its path
// through a close-on-exec pipe and then waits to be killed.
struct WorkspaceHolder {
  pid_t pid = -1;
  std::string path;

  // Returns after the child has reported, when its workspace is already open. If the child fails
  // first, path stays empty, and the caller has to check for that.
  explicit WorkspaceHolder(const std::string& parent) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      int status = 0;
      try {
        tvl::runtime::RenderWorkspace ws(parent);
        std::string line = ws.path() + "\n";
        if (::write(fds[1], line.data(), line.size()) < 0) status = 2;
        ::close(fds[1]);
        // The loop never ends, so the workspace is not destroyed and stays leased until the
        // process is killed.
        for (;;) ::pause();
      } catch (...) {
        // Goes on to _exit, so the child neither returns into the test run nor repeats the
        // parent's exit work.
        status = 1;
      }
      ::_exit(status);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // and not an endless wait.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      path.append(buf, static_cast<std::size_t>(n));
      if (!path.empty() && path.back() == '\n') break;
    }
    ::close(fds[0]);
    if (!path.empty()) path.pop_back();
  }
  // SIGKILL leaves no chance for destructors or handlers, so the job folder stays behind while the
  // kernel drops the locks. Waiting makes sure the process is gone before the caller goes on, and
  // the reset pid lets the destructor call this again without effect.
  void kill_hard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~WorkspaceHolder() { kill_hard(); }
};

TEST_F(WorkspaceTest, FreshRootLayout) {
  tvl::runtime::RenderWorkspace ws(parent_);
  EXPECT_EQ(ws.root(), root());
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(tvl::fs::read_file(root() + "/.registry-lock"), "0");
  const std::string name = stdfs::path(ws.path()).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("job-[a-z0-9_]{8}"))) << name;
  EXPECT_EQ(ws.path(), root() + "/" + name);
  EXPECT_EQ(mode_of(ws.path()), 0700u);
  EXPECT_EQ(tvl::fs::read_file(ws.path() + "/.lease"), "0");
  EXPECT_EQ(entries(), (std::set<std::string>{".registry-lock", name}));

  write_text(ws.path() + "/scratch.wav", "data");
  ws.close();
  // path() still gives the name after close, which this check and the tests below rely on.
  EXPECT_FALSE(stdfs::exists(ws.path()));
  EXPECT_EQ(entries(), (std::set<std::string>{".registry-lock"}));
  ws.close();  // a second close does nothing
  EXPECT_FALSE(ws.is_open());
}

TEST_F(WorkspaceTest, DefaultRootIsUnderTheRuntimeCache) {
  const std::string cache = parent_ + "/not/yet/cache";
  {
    tvl::test::ScopedEnv env("TVL_CACHE_DIR", cache.c_str());
    tvl::runtime::RenderWorkspace ws;
    EXPECT_EQ(ws.root(), cache + "/render-workspaces");
    EXPECT_TRUE(stdfs::is_directory(ws.path()));
    // An empty parent means the default root, the same as passing none. Two workspaces can be open
    // under one root.
    tvl::runtime::RenderWorkspace empty_parent("");
    EXPECT_EQ(empty_parent.root(), ws.root());
  }
  EXPECT_EQ(mode_of(cache + "/render-workspaces"), 0700u);
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 this expects 0755 for the folders above the root, while the root itself is
  // 0700.
  EXPECT_EQ(mode_of(cache), 0777u & ~static_cast<unsigned>(mask));  // parents: default bits
}

TEST_F(WorkspaceTest, RegistryLockWithContentIsLeftAsItIs) {
  stdfs::create_directories(root());
  write_text(root() + "/.registry-lock", "abc");
  { tvl::runtime::RenderWorkspace ws(parent_); }
  // A new lock file gets "0", as the layout test shows, but content already there is not
  // overwritten.
  EXPECT_EQ(tvl::fs::read_file(root() + "/.registry-lock"), "abc");
}

TEST_F(WorkspaceTest, RootThatIsAFileFails) {
  write_text(root(), "x");
  EXPECT_THROW(tvl::runtime::RenderWorkspace ws(parent_), std::system_error);
  // The failure reaches results worded like every other OS error.
  try {
    tvl::runtime::RenderWorkspace ws(parent_);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // Error 17 is EEXIST: the root cannot be made because a plain file has its name.
    EXPECT_EQ(std::string(e.what()), "[Errno 17] File exists: '" + root() + "'");
  }
}

TEST_F(WorkspaceTest, SweepRemovesOnlyProvablyStaleJobs) {
  // Opened before the stale folders are made, so the later sweep meets a lease that is in use.
  tvl::runtime::RenderWorkspace live(parent_);
  // Stale: no lease at all, and a lease nobody holds.
  stdfs::create_directories(root() + "/job-nolease1/sub");
  write_text(root() + "/job-nolease1/sub/f", "x");
  stdfs::create_directories(root() + "/job-unlocked");
  write_text(root() + "/job-unlocked/.lease", "0");
  // Not to be touched.
  write_text(root() + "/job-regular", "file");
  const std::string outside = parent_ + "/outside";
  stdfs::create_directories(outside);
  write_text(outside + "/keep", "k");
  // Following this link would take the removal outside the root, where "keep" shows whether that
  // happened.
  stdfs::create_directory_symlink(outside, root() + "/job-linked");
  stdfs::create_directories(root() + "/job-leaselink");
  write_text(outside + "/lease-target", "0");
  // The folder has a lease nobody holds, but as a link it proves nothing about the job, so the
  // folder is kept.
  stdfs::create_symlink(outside + "/lease-target", root() + "/job-leaselink/.lease");
  stdfs::create_directories(root() + "/other-dir");
  // The prefix is matched by exact letter case, so "Job-" does not count as a job folder.
  stdfs::create_directories(root() + "/Job-upper");

  // Opening a workspace is what runs the sweep; there is no separate call for it.
  tvl::runtime::RenderWorkspace fresh(parent_);
  const std::set<std::string> after = entries();
  EXPECT_FALSE(after.count("job-nolease1"));
  EXPECT_FALSE(after.count("job-unlocked"));
  for (const char* kept : {"job-regular", "job-linked", "job-leaselink", "other-dir", "Job-upper"})
    EXPECT_TRUE(after.count(kept)) << kept;
  EXPECT_TRUE(stdfs::is_directory(live.path()));
  EXPECT_TRUE(stdfs::is_directory(fresh.path()));
  EXPECT_EQ(tvl::fs::read_file(outside + "/keep"), "k");
  EXPECT_EQ(tvl::fs::read_file(outside + "/lease-target"), "0");
  EXPECT_TRUE(stdfs::is_symlink(root() + "/job-linked"));
}

TEST_F(WorkspaceTest, OtherRootsAreNotSwept) {
  const std::string other_parent = parent_ + "/elsewhere";
  stdfs::create_directories(other_parent + "/tvl-render-workspaces/job-stale000");
  tvl::runtime::RenderWorkspace ws(parent_);
  EXPECT_TRUE(stdfs::exists(other_parent + "/tvl-render-workspaces/job-stale000"));
}

TEST_F(WorkspaceTest, LeaseOfALiveProcessSurvivesAndAKilledOneIsSwept) {
  // A real second process is used because only its death, without any clean-up, leaves a lease
  // that has lost its holder.
  WorkspaceHolder holder(parent_);
  ASSERT_FALSE(holder.path.empty());
  ASSERT_TRUE(stdfs::is_directory(holder.path));

  { tvl::runtime::RenderWorkspace other(parent_); }
  EXPECT_TRUE(stdfs::is_directory(holder.path)) << "a live lease was swept";

  holder.kill_hard();
  EXPECT_TRUE(stdfs::is_directory(holder.path));  // nobody removed it yet
  // The folder outlives the killed process until the next workspace under the same root is opened.
  tvl::runtime::RenderWorkspace next(parent_);
  EXPECT_FALSE(stdfs::exists(holder.path)) << "the killed holder's directory survived";
  EXPECT_TRUE(stdfs::is_directory(next.path()));
}

TEST_F(WorkspaceTest, ChildProcessesDoNotInheritLocks) {
  tvl::runtime::RenderWorkspace ws(parent_);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // After exec, ls lists its own descriptors with the files they point to. A lock descriptor
    // without close-on-exec would appear here by name, and its lock would live on in the child.
    const char* argv[] = {"/bin/ls", "-l", "/proc/self/fd/", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string listing;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) listing.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Waited for only after the pipe has been read to its end; the other way round, a long listing
  // could fill the pipe and leave ls stuck.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
  EXPECT_NE(listing.find("/proc/"), std::string::npos) << listing;  // ls saw its own dir fd
  EXPECT_EQ(listing.find(".lease"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".registry-lock"), std::string::npos) << listing;
}

TEST_F(WorkspaceTest, ScopeExitByErrorClosesTheWorkspace) {
  std::string path;
  try {
    tvl::runtime::RenderWorkspace ws(parent_);
    // Copied out because unwinding destroys the workspace before the handler below runs.
    path = ws.path();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(WorkspaceTest, CloseAfterTheDirectoryVanishedAndMoves) {
  tvl::runtime::RenderWorkspace ws(parent_);
  stdfs::remove_all(ws.path());
  // The folder is already gone, and close must accept that as the state it wanted.
  EXPECT_NO_THROW(ws.close());

  tvl::runtime::RenderWorkspace a(parent_);
  const std::string path = a.path();
  tvl::runtime::RenderWorkspace b(std::move(a));
  // The move hands the folder over, so closing the old object must not remove what the new one
  // owns.
  EXPECT_FALSE(a.is_open());
  EXPECT_NO_THROW(a.close());
  EXPECT_TRUE(stdfs::is_directory(path));
  { tvl::runtime::RenderWorkspace sweeper(parent_); }
  EXPECT_TRUE(stdfs::is_directory(path)) << "the moved-to workspace still holds the lease";
  b.close();
  EXPECT_FALSE(stdfs::exists(path));
}

// A child opens a workspace, moves it, makes content in it and ends by a
// termination signal: the handler removes the job folder (a workspace it
// closed before stays closed; the root and its lock stay).
TEST_F(WorkspaceTest, TerminationRemovesTheOpenJobFolder) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Installed in the child only, so the test process keeps its own signal handling.
      tvl::cleanup::install_termination_handlers();
      tvl::runtime::RenderWorkspace closed(parent_);
      closed.close();
      tvl::runtime::RenderWorkspace first(parent_);
      // The move checks that the handler finds the folder through its new owner, after the object
      // that created it has given it up.
      tvl::runtime::RenderWorkspace open(std::move(first));
      stdfs::create_directories(open.path() + "/clips/a");
      write_text(open.path() + "/clips/a/cue_00000.wav", "data");
      ::raise(sig);
      ::_exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must end by the signal itself and not by a plain exit, so its parent can still see
    // the cause.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_EQ(entries(), (std::set<std::string>{".registry-lock"})) << sig;
  }
}

TEST_F(WorkspaceTest, CreationWaitsForTheRegistryLock) {
  // The child opens the lock file itself, before any workspace has made the root, so the root must
  // exist first.
  stdfs::create_directories(root());
  // A child process holds the registry lock until told to let go.
  int ready[2], release[2];
  // Two pipes keep the steps in order: the child reports on one that it holds the lock, and waits
  // on the other for leave to let go.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const std::string lock_path = root() + "/.registry-lock";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    if (::read(release[0], &c, 1) < 0) ::_exit(3);
    ::_exit(0);  // exiting releases the lock
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // The creator starts only after this byte, when the lock is surely held.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  // Atomic because the main thread polls it while the creator runs; path is read by no other
  // thread.
  std::atomic<bool> done{false};
  std::string path;
  std::thread creator([&] {
    tvl::runtime::RenderWorkspace ws(parent_);
    path = ws.path();
    done = true;
    ws.close();
  });
  // Until the creator shows up in the kernel's lock table as waiting for the
  // lock (or finished without waiting).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends when creation has finished, when the kernel lists a waiter, or after 30 seconds, so a
  // fault gives a failed check and not a hang.
  while (!done.load() && !someone_waits_for_lock(lock_path) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(done.load()) << "creation did not wait for the registry lock";
  EXPECT_TRUE(someone_waits_for_lock(lock_path));
  // Sent only after both checks above, as the creator may finish at any moment from here on.
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  creator.join();
  EXPECT_TRUE(done.load());
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(release[1]);
}

}  // namespace
