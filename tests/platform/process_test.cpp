/*
 * Starts real child processes, chiefly sh scripts and small Unix tools, and checks what the parent
 * gets back from them. One group runs a command to its end with proc::run; another reads a
 * StreamingChild's stdout in blocks while it runs. A third checks that a HeldOutputChild keeps its
 * output back until release() or wait(). The tests that look at held output share the global
 * strings behind RecordingSinks, so that object has to exist before the child starts.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace proc = tvl::proc;

namespace {

proc::RunResult sh(const std::string& script, proc::RunOptions opts = {}) {
  return proc::run({"sh", "-c", script}, opts);
}

// Signal 0 is not delivered; kill only checks that the process exists. A killed child that nobody
// has waited for still answers as a zombie, so false after a kill means reaped as well as dead.
bool pid_alive(int pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(ProcessRun, ExitStatusAndSignals) {
  struct Case {
    std::string script;
    int expected;
  };
  // $$ is the shell's own pid, so the shell itself dies of the signal. That is reported as the
  // negative signal number, -15 for SIGTERM, while exit codes up to 255 stay positive.
  const std::vector<Case> cases = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", -SIGTERM},
      {"kill -KILL $$", -SIGKILL},
      {"kill -SEGV $$", -SIGSEGV},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    EXPECT_EQ(r.exit_code, c.expected) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
}

TEST(ProcessRun, CapturesBothStreamsSeparately) {
  auto r = sh("printf 'out1\\nout2'; printf 'err' >&2");
  EXPECT_EQ(r.stdout_text, "out1\nout2");
  EXPECT_EQ(r.stderr_text, "err");
}

TEST(ProcessRun, ArgumentsAreNeverInterpretedByAShell) {
  auto r = proc::run({"printf", "%s|", "a b", "$HOME", "; echo no", "'q'"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "a b|$HOME|; echo no|'q'|");
}

// execve would cut an argument at its NUL: such an argument, variable or
// folder is refused before anything starts.
TEST(ProcessRun, ANulInTheCommandIsRefused) {
  // Built by count, since a string made from the literal "\0" would end at the NUL and be empty.
  const std::string nul(1, '\0');
  const std::string marker = ::testing::TempDir() + "/nul_marker";
  std::filesystem::remove(marker);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    proc::RunOptions options;
  };
  proc::RunOptions with_env;
  with_env.env = {{"X", "a" + nul + "b"}};
  proc::RunOptions with_dir;
  with_dir.cwd = "/" + nul + "tmp";
  // Should a child start after all, it leaves the marker: the first argument cut at its NUL is
  // exactly the marker's path, and the other two cases name that path outright.
  const std::vector<Case> cases = {
      {"argument", {"touch", marker + nul + ".x"}, {}},
      {"variable", {"touch", marker}, with_env},
      {"folder", {"touch", marker}, with_dir},
  };
  for (const auto& c : cases) {
    try {
      proc::run(c.argv, c.options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const tvl::ValueError& e) {
      EXPECT_STREQ(e.what(), "embedded null byte") << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
  }
}

TEST(ProcessRun, DiscardedStreamsAreEmpty) {
  proc::RunOptions o;
  o.stdout_mode = proc::Output::Discard;
  o.stderr_mode = proc::Output::Discard;
  auto r = sh("echo out; echo err >&2; exit 4", o);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");
}

TEST(ProcessRun, InheritForwardsThroughOurWriters) {
  proc::RunOptions o;
  o.stdout_mode = proc::Output::Inherit;
  o.stderr_mode = proc::Output::Inherit;
  proc::RunResult r;
  auto captured = tvl::test::capture_output([&] { r = sh("echo to-out; echo to-err >&2; exit 5", o); });
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_NE(captured.out.find("to-out\n"), std::string::npos);
  EXPECT_NE(captured.err.find("to-err\n"), std::string::npos);
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on both streams, interleaved.
  auto r = sh("i=0; while [ $i -lt 3000 ]; do "
              "echo 'stdout line with some padding text 0123456789'; "
              "echo 'stderr line with some padding text 0123456789' >&2; "
              "i=$((i+1)); done");
  EXPECT_EQ(r.exit_code, 0);
  // The line has 45 characters and echo adds a line break: 46 bytes, 3000 times, is 138000 bytes
  // per stream. Reading one stream to its end before the other would leave the child stuck on a
  // full pipe.
  EXPECT_EQ(r.stdout_text.size(), 3000u * 46u);
  EXPECT_EQ(r.stderr_text.size(), 3000u * 46u);
}

TEST(ProcessRun, HugeSingleStreamWrite) {
  auto r = proc::run({"head", "-c", "5000000", "/dev/zero"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text.size(), 5000000u);
}

TEST(ProcessRun, StderrTailKeepsLastLines) {
  proc::RunOptions o;
  o.stderr_tail_lines = 3;
  auto r = sh("i=1; while [ $i -le 50 ]; do echo line$i >&2; i=$((i+1)); done", o);
  EXPECT_EQ(tvl::text::last_lines(r.stderr_text, 3), "line48\nline49\nline50");
  // Fifty lines are 341 bytes in full (9 of 6 bytes, 41 of 7) and the three wanted ones 21, so the
  // limit of 40 shows that the early lines were dropped.
  EXPECT_LE(r.stderr_text.size(), 40u);
}

TEST(ProcessRun, StderrTailMatchesStrippedLastLinesOfFullOutput) {
  // The tail must give the same "strip, split, keep last N" as the whole
  // output would, whatever blank lines and carriage returns it holds.
  const std::vector<std::string> scripts = {
      "printf 'a\\nb\\nc\\nd\\ne\\n\\n\\n   \\n'",
      "printf 'a\\n\\n\\n\\n\\n\\nb\\n'",
      "printf 'x\\ny\\n\\nz\\n\\n\\n\\n\\n\\n\\n'",
      "printf 'frame=1\\rframe=2\\rframe=3\\r\\nError one\\r\\nError two\\r\\n'",
      "printf 'no newline at all'",
      "printf 'p\\nq\\n\\n\\n\\n\\n\\n\\n\\n\\nr\\ns'",
  };
  // For the first script and n=2 the whole output strips to a to e and gives d and e. Its last two
  // raw lines are an empty one and one of spaces, so a tail that counted blank lines would lose
  // the answer.
  for (std::size_t n : {1u, 2u, 3u, 5u}) {
    for (const auto& s : scripts) {
      proc::RunOptions full;
      proc::RunOptions tail;
      tail.stderr_tail_lines = n;
      std::string redirected = s + " >&2";
      auto a = sh(redirected, full);
      auto b = sh(redirected, tail);
      auto expect = tvl::text::last_lines(tvl::text::strip(a.stderr_text), n);
      auto got = tvl::text::last_lines(tvl::text::strip(b.stderr_text), n);
      EXPECT_EQ(got, expect) << s << " n=" << n;
    }
  }
}

TEST(ProcessRun, StderrTailMemoryIsBounded) {
  proc::RunOptions o;
  o.stderr_tail_lines = 2;
  // 20 MB on stderr, in lines and then in one line without a break.
  auto r = sh("head -c 10000000 /dev/zero | tr '\\0' 'a' | fold -w 100 >&2; "
              "head -c 10000000 /dev/zero | tr '\\0' 'b' >&2; echo >&2; echo END >&2",
              o);
  EXPECT_EQ(r.exit_code, 0);
  // The last two lines are the 10 MB run of b and END, so counting lines alone would keep the
  // whole run. The limit requires long lines to be cut as well.
  EXPECT_LT(r.stderr_text.size(), 300'000u);
  EXPECT_TRUE(r.stderr_text.size() >= 4 && r.stderr_text.substr(r.stderr_text.size() - 4) == "END\n");
}

TEST(ProcessRun, MissingProgramThrowsEnoent) {
  // A path with a slash is used as it is, a bare name is looked up in PATH. Both must end in an
  // exception, not in exit code 127 as from a shell.
  try {
    proc::run({"/nonexistent/definitely-not-here"});
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  try {
    proc::run({"tvl-no-such-program-on-path-xyz"});
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(ProcessRun, MissingWorkingDirectoryThrows) {
  proc::RunOptions o;
  o.cwd = "/nonexistent/dir/for/sure";
  EXPECT_THROW(proc::run({"true"}, o), std::system_error);
}

TEST(ProcessRun, WorkingDirectory) {
  auto dir = std::filesystem::temp_directory_path();
  proc::RunOptions o;
  o.cwd = dir.string();
  auto r = proc::run({"pwd", "-P"}, o);
  EXPECT_EQ(r.stdout_text, std::filesystem::canonical(dir).string() + "\n");
}

TEST(ProcessRun, StdinData) {
  proc::RunOptions o;
  o.stdin_data = std::string("hello\0world", 11);
  auto r = proc::run({"od", "-An", "-c"}, o);
  EXPECT_NE(r.stdout_text.find("\\0"), std::string::npos);

  // Large input, echoed back: the writer and the readers interleave.
  std::string big(3'000'000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  o.stdin_data = big;
  // Sending the full 3 MB before reading anything back would block both sides: cat on its full
  // stdout, and us on its full stdin.
  r = proc::run({"cat"}, o);
  EXPECT_EQ(r.stdout_text, big);
}

TEST(ProcessRun, StdinIsDevNullByDefault) {
  auto r = sh("cat; echo done");
  EXPECT_EQ(r.stdout_text, "done\n");
}

TEST(ProcessRun, ChildThatIgnoresItsStdinDoesNotHurtUs) {
  proc::RunOptions o;
  o.stdin_data = std::string(5'000'000, 'y');
  // The shell closes its stdin, so the 5 MB can't be written in full. The broken pipe must neither
  // end us by SIGPIPE nor turn the child's success into an error.
  auto r = sh("exec 0<&-; echo ok", o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "ok\n");
}

TEST(ProcessRun, TimeoutKillsAndReaps) {
  proc::RunOptions o;
  o.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  // sleep is a child of the shell and holds the same stdout pipe. If the shell alone were killed
  // and the pipe then read to its end, the call would last the full 30 s; the 10 s limit rules
  // that out.
  auto r = sh("echo before; sleep 30; echo after", o);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);
  EXPECT_EQ(r.stdout_text, "before\n");
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  // With no children at all waitpid gives -1; it would give 0 for one still running and a pid for
  // a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
}

TEST(ProcessRun, TimeoutWithClosedPipes) {
  proc::RunOptions o;
  o.timeout = std::chrono::milliseconds(200);
  // The child closes its outputs and keeps running.
  auto r = sh("exec >/dev/null 2>&1; sleep 30", o);
  // Both pipes reach their end almost at once, so the time limit has to hold while waiting for the
  // exit too, not just while reading.
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);
}

TEST(ProcessRun, FastChildWithinTimeout) {
  proc::RunOptions o;
  o.timeout = std::chrono::seconds(20);
  auto r = sh("echo hi; exit 7", o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.stdout_text, "hi\n");
}

TEST(ProcessRun, EnvironmentOverrides) {
  ::setenv("TVL_PROC_TEST_KEEP", "kept", 1);
  ::setenv("TVL_PROC_TEST_REPLACE", "old", 1);
  proc::RunOptions o;
  // These entries are laid over the inherited environment: KEEP is absent here and survives,
  // REPLACE loses its old value. The value a=b shows that a later equals sign stays in the value.
  o.env = {{"TVL_PROC_TEST_REPLACE", "new"}, {"TVL_PROC_TEST_ADDED", "a=b"}};
  auto r = sh("echo \"$TVL_PROC_TEST_KEEP,$TVL_PROC_TEST_REPLACE,$TVL_PROC_TEST_ADDED\"", o);
  EXPECT_EQ(r.stdout_text, "kept,new,a=b\n");
}

TEST(ProcessRun, ConcurrentChildrenDoNotInheritEachOthersPipes) {
  // If a pipe leaked into a sibling, a fast child's reader would wait for the
  // slow sibling to end.
  std::vector<std::thread> threads;
  std::vector<double> fast_seconds(4, 0.0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto start = std::chrono::steady_clock::now();
        auto r = sh("echo fast");
        fast_seconds[i] = std::max(fast_seconds[i],
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(r.stdout_text, "fast\n");
      }
    });
  }
  threads.emplace_back([] {
    auto r = sh("sleep 3");
    EXPECT_EQ(r.exit_code, 0);
  });
  for (auto& t : threads) t.join();
  // The limit is below the sibling's 3 s, as a fast child whose pipe the sibling held open could
  // take nearly that long. The times are read after the joins, so no thread still writes them.
  for (double s : fast_seconds) EXPECT_LT(s, 2.5);
}

TEST(StreamingChild, ReadsExactBlocksAndExitCode) {
  proc::StreamingChild child({"sh", "-c", "printf 'aaaabbbbcc'; echo oops >&2; exit 2"}, proc::Output::Capture);
  char buf[4];
  EXPECT_EQ(child.read_exact(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "aaaa");
  EXPECT_EQ(child.read_exact(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "bbbb");
  // Ten bytes in blocks of four give 4, 4 and 2. A short count means the stream has ended, and a
  // further read gives 0.
  EXPECT_EQ(child.read_exact(buf, 4), 2u);
  EXPECT_EQ(std::string(buf, 2), "cc");
  EXPECT_EQ(child.read_exact(buf, 4), 0u);
  EXPECT_EQ(child.wait(), 2);
  EXPECT_EQ(child.stderr_text(), "oops\n");
  EXPECT_EQ(child.wait(), 2);
}

TEST(StreamingChild, HeavyStderrDoesNotBlockStdout) {
  proc::StreamingChild child(
      {"sh", "-c", "head -c 2000000 /dev/zero | tr '\\0' 'e' | fold -w 50 >&2; head -c 1000000 /dev/zero"},
      proc::Output::Capture, 4);
  // The child writes some 2 MB to stderr before its first byte on stdout. If stderr were not read
  // while read_exact() waits, the child would block on the full pipe and neither side would go on.
  std::vector<char> frame(100000);
  std::size_t total = 0, got;
  while ((got = child.read_exact(frame.data(), frame.size())) > 0) total += got;
  EXPECT_EQ(total, 1000000u);
  EXPECT_EQ(child.wait(), 0);
  const std::string fifty(50, 'e');
  EXPECT_EQ(tvl::text::last_lines(child.stderr_text(), 4), fifty + "\n" + fifty + "\n" + fifty + "\n" + fifty);
  EXPECT_LT(child.stderr_text().size(), 1000u);
}

TEST(StreamingChild, DestructorKillsAndReaps) {
  int pid;
  {
    proc::StreamingChild child({"sh", "-c", "while :; do echo frame; done"});
    pid = child.pid();
    char buf[6];
    EXPECT_EQ(child.read_exact(buf, 6), 6u);
  }
  EXPECT_FALSE(pid_alive(pid));
}

TEST(StreamingChild, KillThenWait) {
  proc::StreamingChild child({"sleep", "30"});
  child.kill();
  EXPECT_EQ(child.wait(), -SIGKILL);
}

TEST(StreamingChild, MissingProgramThrows) {
  try {
    proc::StreamingChild child({"tvl-no-such-program-on-path-xyz"});
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

namespace {

// What the inherited-output sinks were given, per stream.
std::mutex g_sink_mutex;
std::condition_variable g_sink_grew;
std::string g_sink_out, g_sink_err;
void record_out(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink_out.append(text);
  g_sink_grew.notify_all();
}
void record_err(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink_err.append(text);
  g_sink_grew.notify_all();
}
// Installs the recorders for one scope. The tests declare it before the child, so it is destroyed
// after the child and the sinks stay in place for the child's whole life.
struct RecordingSinks {
  RecordingSinks() {
    g_sink_out.clear();
    g_sink_err.clear();
    proc::set_inherited_output_sinks(record_out, record_err);
  }
  ~RecordingSinks() { proc::set_inherited_output_sinks(nullptr, nullptr); }
  std::pair<std::string, std::string> seen() const {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return {g_sink_out, g_sink_err};
  }
  // What the sinks hold once they hold at least as many bytes as `want`
  // (or after 10 s).
  std::pair<std::string, std::string> seen_once(const std::pair<std::string, std::string>& want) const {
    std::unique_lock<std::mutex> lock(g_sink_mutex);
    // Compares sizes, not contents, and after 10 s returns whatever came; the caller's comparison
    // then shows a difference. The condition is tested before waiting too, so text that came
    // earlier isn't missed.
    g_sink_grew.wait_for(lock, std::chrono::seconds(10), [&] {
      return g_sink_out.size() >= want.first.size() && g_sink_err.size() >= want.second.size();
    });
    return {g_sink_out, g_sink_err};
  }
};

// Polls for at least 5 s (5000 times 1 ms) and then gives up silently, so the caller has to check
// exited() itself.
void wait_for_exit(const proc::HeldOutputChild& child) {
  for (int i = 0; i < 5000 && !child.exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// More than a pipe holds: once a child has written this after its other
// output, the reader has taken in everything written before it.
constexpr const char* kPipeful = "head -c 262144 /dev/zero | tr '\\0' x";

}  // namespace

// Nothing of the child reaches our streams before release(): then what was
// held comes, and the rest as it is written.
TEST(HeldOutputChild, OutputWaitsForItsTurn) {
  RecordingSinks sinks;
  tvl::test::Rendezvous read_by_now;
  // The path is the script's $0. The child opens it only after both pipefuls are written; these
  // are 256 KiB each, against 64 KiB in a usual Linux pipe, so the short lines before them must
  // have been read by then.
  const std::string script = "echo one; echo two >&2; echo three; " + std::string(kPipeful) + " >&2; " +
                             kPipeful + "; exec 3<\"$0\"; exit 3";
  proc::HeldOutputChild child({"sh", "-c", script, read_by_now.path()});
  read_by_now.open_for_writing();
  wait_for_exit(child);
  EXPECT_TRUE(child.exited());
  EXPECT_EQ(sinks.seen(), (std::pair<std::string, std::string>{"", ""}));
  child.release();
  const std::pair<std::string, std::string> all{"one\nthree\n" + std::string(262144, 'x'),
                                                "two\n" + std::string(262144, 'x')};
  EXPECT_EQ(sinks.seen_once(all), all);
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(child.wait(), 3);
}

TEST(HeldOutputChild, WaitReleasesAndReadsToTheEnd) {
  RecordingSinks sinks;
  tvl::test::Rendezvous go_on;
  // The child waits for the end of the rendezvous pipe before its last output.
  proc::HeldOutputChild child(
      {"sh", "-c", "echo before; cat \"$0\"; head -c 300000 /dev/zero | tr '\\0' x >&2", go_on.path()});
  go_on.open_for_writing();
  EXPECT_FALSE(child.exited());
  go_on.close_write_end();
  EXPECT_EQ(child.wait(), 0);
  // seen() without waiting is enough: wait() must not return before the last byte was delivered,
  // though release() was not called.
  EXPECT_EQ(sinks.seen().first, "before\n");
  EXPECT_EQ(sinks.seen().second, std::string(300000, 'x'));
}

// A child that is never waited for is killed and reaped, and what it wrote
// is dropped.
TEST(HeldOutputChild, DestructorKillsReapsAndDrops) {
  RecordingSinks sinks;
  int pid = 0;
  {
    // Declared before the child, so it outlives it: the child is still waiting in cat when its
    // destructor runs and can't have ended by itself.
    tvl::test::Rendezvous blocked;
    // The child has written everything, and the reader taken it in, once it
    // opens the pipe, whose end it then waits for.
    proc::HeldOutputChild child({"sh", "-c", "echo never; " + std::string(kPipeful) + "; exec cat \"$0\"",
                                 blocked.path()});
    pid = child.pid();
    blocked.open_for_writing();
    EXPECT_FALSE(child.exited());
  }
  EXPECT_EQ(sinks.seen(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_FALSE(pid_alive(pid));
}

TEST(HeldOutputChild, MissingProgramThrows) {
  try {
    proc::HeldOutputChild child({"tvl-no-such-program-on-path-xyz"});
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

// A pipe whose reader has gone takes no more, and we are not ended by SIGPIPE.
TEST(ProcessPipes, WriteToAPipeWhoseReaderHasGone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(proc::write_to_pipe(fds[1], "fits"));
  ::close(fds[0]);
  // Writing without a reader raises SIGPIPE, which by default ends the process. Getting false back
  // shows that the signal did not do so.
  EXPECT_FALSE(proc::write_to_pipe(fds[1], std::string(200000, 'z')));
  ::close(fds[1]);
}

