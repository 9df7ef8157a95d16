#pragma once
// The pieces the child-process units (process_spawn.cpp, process_streams.cpp,
// process_run.cpp, streaming_child.cpp, held_output_child.cpp) share: owned
// descriptors and pipes, the plan of a child's descriptors, starting and
// reaping a child, and the parent's end of a child's output streams.
// Internal to those units; nothing else includes it.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace tvl::proc::detail {

// How much is read from or written to a child's pipe at a time.
constexpr std::size_t kReadChunk = 64 * 1024;

// Throws std::system_error for `err` (an errno value).
[[noreturn]] void throw_errno(int err, const std::string& what);

// A file descriptor closed on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// A close-on-exec pipe; throws std::system_error when none can be made.
Pipe make_pipe();
void set_nonblocking(int fd);

// Collects a stream's text: everything, or with a line limit only a bounded
// tail from which "the last N lines after stripping" can still be taken
// exactly. Line breaks are "\n", "\r\n" and "\r". Runs of blank lines are
// kept up to N lines (more add nothing to the last N lines).
class TextSink {
 public:
  explicit TextSink(std::size_t tail_lines) : tail_lines_(tail_lines) {}

  void append(std::string_view data);
  std::string text() const;

 private:
  void finish_line();

  std::size_t tail_lines_;
  std::string all_;
  std::deque<std::string> lines_;
  std::string partial_;
  std::string anchor_;
  std::size_t trailing_blank_ = 0;
  bool after_cr_ = false;
  bool line_complete_back_ = false;
};

// What the child does to its descriptors before it runs the program: the
// plan is made in the parent; the child only carries it out with
// async-signal-safe calls.
struct FileActions {
  struct Step {
    enum Kind { Dup2, OpenNull } kind;
    int fd;
    int target;
    int flags;
  };
  std::vector<Step> steps;
  std::optional<std::string> dir;
  void dup2(int fd, int target) { steps.push_back({Step::Dup2, fd, target, 0}); }
  void open_null(int target, int flags) { steps.push_back({Step::OpenNull, -1, target, flags}); }
  void chdir(const std::string& d) { dir = d; }
};


// Starts argv[0] (looked up as execvp does) in a process group of its own
// that dies with us, its descriptors set up by `actions`, its environment
// ours with `env` added or replaced. A child that cannot be started throws
// std::system_error with the child's errno.
pid_t spawn(const std::vector<std::string>& argv, FileActions& actions,
            const std::vector<std::pair<std::string, std::string>>& env);
// Blocking wait; returns the decoded exit status.
int wait_child(pid_t pid);
// Non-blocking wait: the decoded status once the child has ended.
std::optional<int> try_wait_child(pid_t pid);

// Writes to a pipe without letting SIGPIPE end our process; returns the
// write's result with errno as set by it.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n);

// The parent's stream an inherited child stream is written to.
OutputSink inherited_sink(bool is_stderr);

// Where one output stream of the child goes in the parent.
struct StreamTarget {
  Output mode = Output::Discard;
  bool is_stderr = false;
  TextSink* sink = nullptr;
  bool keep_inherited = false;  // an inherited stream's tail is kept in `sink` too
  const StderrObserver* observer = nullptr;

  void deliver(std::string_view chunk) const;
};

// Reads one chunk; false at end of stream or on error.
bool read_chunk(int fd, const StreamTarget& target, char* buf);
// Reads what is immediately available without waiting, then closes `fd`.
void read_available(Fd& fd, const StreamTarget& target, char* buf);

// The pipes of a captured child and what its standard streams become.
struct ChildStdio {
  Pipe in, out, err;
  FileActions actions;
};
ChildStdio child_stdio(const RunOptions& options);

}  // namespace tvl::proc::detail
