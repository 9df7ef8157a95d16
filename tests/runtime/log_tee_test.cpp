/*
 * Tests the writer that copies program output to a real stream and to a log file. The fixture uses
 * a plain file as the stream, so a test writes through a DualWriter and then compares both files
 * with what was written. The cases cover clear and encrypted records, the filter that passes only
 * protocol lines, many threads at once, and streams that refuse a write. The tests at the end
 * install tees for the whole process, so they stand after those that build their own writer.
 */
#include "runtime/log_tee.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "runtime/crypt_logger.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {

const std::string kKey = "fedcba9876543210fedcba9876543210";  // tests only
const std::regex kStamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");

// A temporary directory with a "real stream" file and a log file.
class TeeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tvl::fs::make_temp_dir("log_tee_test_");
    real_path_ = dir_ + "/real.txt";
    log_path_ = dir_ + "/backend.log";
    real_fd_ = ::open(real_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // A fatal failure in SetUp keeps the test body from running with a bad descriptor; TearDown
    // still runs.
    ASSERT_GE(real_fd_, 0);
  }
  void TearDown() override {
    ::close(real_fd_);
    tvl::fs::remove_all(dir_);
  }
  std::string real() { return tvl::fs::read_file(real_path_); }
  // Tells a missing log from an empty one, since the tests expect each of them in different cases.
  std::string log() {
    try {
      return tvl::fs::read_file(log_path_);
    } catch (const std::exception&) {
      return "<no file>";
    }
  }
  static std::vector<std::string> lines(const std::string& text) { return tvl::test::split_lines(text); }
  // Replaces every stamp in the text, so a log of several records can be compared in one go.
  static std::string unstamped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )"), "[T] ");
  }
  std::string dir_, real_path_, log_path_;
  int real_fd_ = -1;
};

TEST_F(TeeTest, DevelopmentRecords) {
  {
    tvl::runtime::DualWriter tee(real_fd_, false, log_path_, false);
    tee.write("abc");
    tee.write("\n");
    tee.write(" \t\n");           // reaches the stream, no record
    tee.write("");                // nothing at all
    tee.write("  lead\ninner");   // blanks and inner line feeds kept
    tee.write("whole line\n");    // already ends with a line feed
    tee.flush();
  }
  // The stream gets exactly the bytes written, so "inner" and "whole line" run together.
  EXPECT_EQ(real(), "abc\n \t\n  lead\ninnerwhole line\n");
  // In the log, each record starts with one stamp and ends with one line feed, added only where
  // the text has none. "  lead\ninner" is one record over two lines, and the lone "\n" after "abc"
  // makes no record.
  EXPECT_EQ(unstamped(log()), "[T] abc\n[T]   lead\ninner\n[T] whole line\n");
}

TEST_F(TeeTest, ProductionRecordsAreOneEncryptedLineEach) {
  tvl::runtime::set_log_key(kKey);
  {
    tvl::runtime::DualWriter tee(real_fd_, true, log_path_, false);
    tee.write("first");
    tee.write("\n");
    tee.write("multi\nline\n");
    tee.write("中文");
  }
  EXPECT_EQ(real(), "first\nmulti\nline\n中文");
  std::vector<std::string> l = lines(log());
  // Four writes give three lines, because the lone line feed makes no record.
  ASSERT_EQ(l.size(), 3u);
  std::vector<std::string> records;
  for (const auto& line : l) {
    EXPECT_EQ(line.find("first"), std::string::npos);
    records.push_back(unstamped(tvl::runtime::decrypt_log_with(kKey, line)));
  }
  // The line feed that ends the second write stays inside its record, while "first" gets none
  // added: here the encrypted line marks the end of the record.
  EXPECT_EQ(records, (std::vector<std::string>{"[T] first", "[T] multi\nline\n", "[T] 中文"}));
}

TEST_F(TeeTest, ProtocolOnlyFilter) {
  struct Case {
    std::vector<std::string> writes;
    std::string passed;
    const char* what;
  };
  // The filter remembers whether a protocol line is open. "[PROGRESS] 5" opens one, so the "\n"
  // after it passes and closes it, and "log line" is dropped. The envelope ends with its own line
  // feed and so leaves nothing open for the next "\n".
  const std::vector<Case> cases = {
      {{"[PROGRESS] 5", "\n", "log line", "\n"}, "[PROGRESS] 5\n", "progress line then a log line"},
      {{"[PARTIAL] {\"a\": 1}", "\n"}, "[PARTIAL] {\"a\": 1}\n", "partial event"},
      {{"\n__JSON_START__\n{}\n__JSON_END__\n", "\n"}, "\n__JSON_START__\n{}\n__JSON_END__\n",
       "envelope passes, the line feed after it does not"},
      {{"[QUOTA_EXCEEDED] no", "\n", " [PROGRESS] 1", "\n", "[PROGRESS]1", "\n"}, "",
       "quota line, blank before prefix, prefix without its blank"},
      {{"[PARTIAL] ", "anything", "\n", "after"}, "[PARTIAL] anything\n",
       "an open protocol line lets the next writes through"},
      {{"[PARTIAL] x", "", "dropped", "\n"}, "[PARTIAL] x", "an empty write ends the open line"},
      {{"[DEBUG] [LOG_SESSION_START] pid=1", "\n"}, "", "session line dropped"},
      {{"\r\n[PROGRESS] 7\n"}, "\r\n[PROGRESS] 7\n", "leading CR/LF ignored for the test"},
  };
  for (const auto& c : cases) {
    // All cases share one file. As it was opened with O_APPEND, the next write starts at the new
    // end, not at the old offset.
    ASSERT_EQ(::ftruncate(real_fd_, 0), 0);
    {
      // A new writer for each case, so a line left open by one case cannot let text through in the
      // next.
      tvl::runtime::DualWriter tee(real_fd_, false, log_path_, true);
      for (const auto& w : c.writes) tee.write(w);
    }
    EXPECT_EQ(real(), c.passed) << c.what;
  }
  EXPECT_EQ(log(), "<no file>");  // protocol-only mode never opens the log file
}

TEST_F(TeeTest, ConcurrentWritesStayWhole) {
  constexpr int kThreads = 12;
  constexpr int kWrites = 300;
  {
    tvl::runtime::DualWriter tee(real_fd_, false, log_path_, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&tee, t] {
        for (int i = 0; i < kWrites; ++i) {
          // Bodies run from 200 to 500 characters in steps of 50, and each thread has its own
          // letter, "a" to "l". Two writes mixed together would show as a change of letter.
          std::string body(200 + (i % 7) * 50, static_cast<char>('a' + t));
          // One write per line: each single write must arrive whole.
          tee.write("<" + std::to_string(t) + ":" + std::to_string(i) + ":" + body + ">\n");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::set<std::string> seen;
  for (const auto& line : lines(log())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kStamp)) << line.substr(0, 60);
    std::string rec = line.substr(m.length());
    // The back-reference demands the same letter up to the closing bracket.
    ASSERT_TRUE(std::regex_match(rec, std::regex(R"(<(\d+):(\d+):([a-z])\3*>)"))) << rec.substr(0, 60);
    // Keeps the part before the second colon, such as "<3:17" for write 17 of thread 3. A repeated
    // record adds nothing to the set, so only 12 * 300 = 3600 different ones reach the expected
    // size.
    seen.insert(rec.substr(0, rec.find(':', rec.find(':') + 1)));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kWrites));
  std::size_t real_lines = 0;
  for (const auto& line : lines(real())) {
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(<(\d+):(\d+):([a-z])\3*>)"))) << line.substr(0, 60);
    ++real_lines;
  }
  EXPECT_EQ(real_lines, static_cast<std::size_t>(kThreads * kWrites));
}

TEST_F(TeeTest, FailuresReachTheWriter) {
  {
    // A log file that cannot be opened is passed over: the stream still gets
    // everything.
    tvl::runtime::DualWriter tee(real_fd_, false, dir_ + "/missing/dir/backend.log", false);
    tee.write("still shown\n");
  }
  EXPECT_NE(real().find("still shown\n"), std::string::npos);
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a pipe whose read end is closed fails with an error; by
  // default the signal would end the test process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    tvl::runtime::DualWriter tee(fds[1], false, log_path_, false);
    EXPECT_THROW(tee.write("lost"), std::system_error);
  }
  ::close(fds[1]);
  // Empty and not "<no file>": the log was opened, but the failed stream write threw before the
  // record was stored.
  EXPECT_EQ(log(), "");  // the record of a failed write is missing
}

// A protocol write that fails leaves the line state as it was.
TEST_F(TeeTest, FailedProtocolWriteKeepsTheLineState) {
  struct Case {
    std::vector<std::string> before;  // written while the stream accepts
    std::string failing;              // written while the stream is full
    std::vector<std::string> after;   // written once it accepts again
    std::string passed_after;
    const char* what;
  };
  // In the first case the failed write must not open a line, or "log line" would pass. In the
  // second, "[PARTIAL] a" opened a line and the failed "b\n" must not close it, so "c" and its
  // line feed pass and "log line" is dropped.
  const std::vector<Case> cases = {
      {{}, "[PARTIAL] x", {"log line", "\n", "[PROGRESS] 1", "\n"}, "[PROGRESS] 1\n",
       "a failed protocol write opens no line"},
      {{"[PARTIAL] a"}, "b\n", {"c", "\n", "log line", "\n"}, "c\n",
       "a failed line end leaves the line open"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Neither end may block, since one thread does both jobs: an empty pipe ends the drain, and a
    // full one makes the write fail.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    auto drain = [&] {
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
      return got;
    };
    {
      tvl::runtime::DualWriter tee(fds[1], false, log_path_, true);
      for (const auto& w : c.before) tee.write(w);
      // Filled in two passes. On Linux a pipe write of up to 4096 bytes goes in whole or not at
      // all, so a block may be refused while there is still room for the short failing write.
      // Single bytes use up that room.
      const std::string block(4096, 'f');
      while (::write(fds[1], block.data(), block.size()) > 0) {
      }
      while (::write(fds[1], "f", 1) > 0) {
      }
      EXPECT_THROW(tee.write(c.failing), std::system_error) << c.what;
      // Discards the filler and whatever passed before the failure, so the next drain returns only
      // what the later writes let through.
      drain();
      for (const auto& w : c.after) tee.write(w);
      EXPECT_EQ(drain(), c.passed_after) << c.what;
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace

namespace {

// Runs last in this file: it installs the process-wide tees.
TEST(ProcessTees, StdStreamsAndWritersGoThroughTheTees) {
  std::string dir = tvl::fs::make_temp_dir("log_tee_std_");
  const std::string log_path = dir + "/backend.log";
  auto captured = tvl::test::capture_output([&] {
    tvl::runtime::install_tees(false, dir + "/backend.dat", log_path, false);
    std::cout << "from cout" << std::endl;
    std::cerr << "from cerr" << '\n';
    tvl::runtime::print_line("printed");
    tvl::runtime::emit_progress(42);
    tvl::runtime::flush_tees();
  });
  EXPECT_EQ(captured.out, "from cout\nprinted\n[PROGRESS] 42\n");
  EXPECT_EQ(captured.err, "from cerr\n");
  std::string log = std::regex_replace(tvl::fs::read_file(log_path),
                                       std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )"), "[T] ");
  // Both streams feed one log, in the order of the writes. The line feed sent separately to
  // std::cerr makes no record.
  EXPECT_EQ(log, "[T] from cout\n[T] from cerr\n[T] printed\n[T] [PROGRESS] 42\n");
  EXPECT_FALSE(tvl::paths::exists(dir + "/backend.dat"));
  tvl::fs::remove_all(dir);
}

}  // namespace

namespace {

// Constructed before the tees' stream buffers (this file is linked ahead of
// the library), so destroyed after them at exit: a write to std::cerr from
// here must still reach standard error.
struct LateWriter {
  // Set only in the child of the death test, so the parent prints nothing at its own exit.
  bool armed = false;
  ~LateWriter() {
    if (armed) std::cerr << "written at exit" << std::endl;
  }
} g_late_writer;

TEST(ProcessTeesDeathTest, StreamsStillWorkAfterTheTeesAreGone) {
  // The threadsafe style starts the executable again for the child, so its static objects are
  // built and destroyed in their normal order there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the start: it takes the parent's
  // folder from the environment rather than making one it cannot remove.
  constexpr const char* kDirVariable = "LOG_TEE_EXIT_TEST_DIR";
  const char* inherited = std::getenv(kDirVariable);
  const std::string dir = inherited ? std::string(inherited) : tvl::fs::make_temp_dir("log_tee_exit_");
  ::setenv(kDirVariable, dir.c_str(), 1);
  // std::exit runs the destructors of static objects, which is the stage being tested. The last
  // argument is looked for in what the child wrote to standard error.
  EXPECT_EXIT(
      {
        tvl::runtime::install_tees(false, dir + "/backend.dat", dir + "/backend.log", false);
        g_late_writer.armed = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "written at exit");
  ::unsetenv(kDirVariable);
  // Only the parent gets here, as the child ends inside the statement above.
  tvl::fs::remove_all(dir);
}

}  // namespace
