#pragma once
// Child processes from argument vectors, never through a shell.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::proc {

namespace detail {
class TextSink;
}

enum class Output {
  Discard,  // to /dev/null
  Capture,  // collected into the result
  Inherit,  // the parent's stream (through the inherited-output sinks)
};

// Where the output of an Inherit stream goes in the parent. By default the
// text is written straight to descriptor 1 / 2; start-up points both at the
// log tees. A sink may throw (e.g. std::system_error on a closed pipe).
using OutputSink = void (*)(std::string_view text);
void set_inherited_output_sinks(OutputSink out, OutputSink err);

// A watcher of a child's stderr, called with each chunk read (on the thread
// that reads the stream).
using StderrObserver = std::function<void(std::string_view chunk)>;

struct RunOptions {
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  // With Capture: keep only the last N lines of stderr (0 keeps everything).
  // With Inherit: stderr still reaches the parent's stream, and its last N
  // lines are also kept in stderr_text (0 keeps nothing). Memory stays
  // bounded however much the child writes.
  std::size_t stderr_tail_lines = 0;
  // Sees every chunk of stderr as it arrives, whatever stderr_mode (with
  // Discard the stream is then read and dropped), so a caller can watch for
  // a line without keeping the stream.
  StderrObserver stderr_observer;
  std::optional<std::string> cwd;
  // Kill (SIGKILL) and reap the child when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes written to the child's stdin; without it stdin is /dev/null.
  std::optional<std::string> stdin_data;
  // Extra or replaced environment variables for the child.
  std::vector<std::pair<std::string, std::string>> env;
};

struct RunResult {
  // Exit status; minus the signal number when a signal ended the child
  // (as Python's returncode).
  int exit_code = 0;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
};

// The files execvp would try for `program`, in order: the program itself
// when it holds a slash, else each entry of PATH joined with it (an empty
// entry is the working directory; an unset PATH is "/bin:/usr/bin").
std::vector<std::string> exec_candidates(const std::string& program);

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it,
// draining stdout and stderr together so the child never blocks on a full
// pipe. A child that cannot be started throws std::system_error with the OS
// error (errno), e.g. ENOENT.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// An open file that a streaming child's stderr is written into; the caller
// keeps and closes it.
struct StderrFile {
  int fd = -1;
};

// A running child whose stdout is read as a stream (e.g. raw video frames).
class StreamingChild {
 public:
  // stderr follows `stderr_mode` (Capture keeps the last `stderr_tail_lines`).
  StreamingChild(const std::vector<std::string>& argv, Output stderr_mode = Output::Discard,
                 std::size_t stderr_tail_lines = 0);
  // stderr goes into the given file, so nothing of ours has to drain it
  // (two pull-driven children can never block each other on stderr).
  StreamingChild(const std::vector<std::string>& argv, StderrFile stderr_file);
  ~StreamingChild();  // kills and reaps a child still running
  StreamingChild(const StreamingChild&) = delete;
  StreamingChild& operator=(const StreamingChild&) = delete;

  // Reads exactly n bytes unless the stream ends first; returns bytes read.
  std::size_t read_exact(char* buffer, std::size_t n);
  // Closes our end of stdout, waits for the child, returns its exit code.
  int wait();
  void kill();
  std::string stderr_text() const;  // what was captured of stderr so far
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = false;
  int exit_code_ = 0;
  Output stderr_mode_ = Output::Discard;
  std::unique_ptr<detail::TextSink> stderr_sink_;
  // Reads what stderr has ready; with `block`, until it ends.
  void drain_stderr(bool block);
  void close_fds();
};

// Writes all of `data` to a pipe; false when its reader has gone (EPIPE) or
// the write fails, without SIGPIPE ending the process.
bool write_to_pipe(int fd, std::string_view data);

// A child started ahead of its turn, so that its start-up overlaps other
// work, whose stdout and stderr reach the parent's streams (as with
// Output::Inherit) only once released: until then what it writes is held,
// in order. Its stdin is /dev/null. Not for use by several threads at once.
class HeldOutputChild {
 public:
  // A child that cannot be started throws as run() does. The last
  // `stderr_tail_lines` lines of its stderr are also kept (as with
  // Output::Inherit in run()); `observer` sees its stderr as it comes (from
  // the thread reading the streams, also while the output is held).
  explicit HeldOutputChild(const std::vector<std::string>& argv, std::size_t stderr_tail_lines = 0,
                           StderrObserver observer = {});
  ~HeldOutputChild();  // kills and reaps a child still running; what is held is dropped
  HeldOutputChild(const HeldOutputChild&) = delete;
  HeldOutputChild& operator=(const HeldOutputChild&) = delete;

  // What was held goes out now, the rest as it comes.
  void release();
  // Whether the child has ended (it is not reaped).
  bool exited() const;
  // Releases, waits until the child has ended and its streams are closed,
  // and returns its exit code (as RunResult::exit_code). An error of the
  // parent's streams is raised here, after the child was killed.
  int wait();
  int pid() const;
  // The kept last lines of its stderr, so far.
  std::string stderr_tail() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tvl::proc
