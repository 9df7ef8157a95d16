// Child processes started from argument vectors (fork and execve, never a
// shell): each in a process group of its own, ending with us.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <cerrno>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/cleanup.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"

extern char** environ;

namespace tvl::proc {
namespace {

void write_to_stdout(std::string_view text) { fs::write_all(STDOUT_FILENO, text); }
void write_to_stderr(std::string_view text) { fs::write_all(STDERR_FILENO, text); }

std::atomic<OutputSink> g_stdout_sink{write_to_stdout};
std::atomic<OutputSink> g_stderr_sink{write_to_stderr};

constexpr std::size_t kReadChunk = 64 * 1024;
// Longest line kept by a bounded tail; the rest of a longer line is dropped.
constexpr std::size_t kMaxTailLine = 64 * 1024;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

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

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool is_blank_line(const std::string& line) {
  for (unsigned char c : line) {
    bool ws = c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
    if (!ws) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// Collects a stream's text: everything, or with a line limit only a bounded
// tail from which "the last N lines after stripping" can still be taken
// exactly. Line breaks are "\n", "\r\n" and "\r". Runs of blank lines are
// kept up to N lines (more add nothing to the last N lines).
class TextSink {
 public:
  explicit TextSink(std::size_t tail_lines) : tail_lines_(tail_lines) {}

  void append(std::string_view data) {
    if (tail_lines_ == 0) {
      all_.append(data);
      return;
    }
    for (char c : data) {
      if (after_cr_) {
        after_cr_ = false;
        if (c == '\n') {
          // "\r\n": the line already ended at "\r".
          if (!lines_.empty() && line_complete_back_) lines_.back().push_back('\n');
          continue;
        }
      }
      bool line_break = c == '\n' || c == '\r';
      if (partial_.size() < kMaxTailLine || line_break) partial_.push_back(c);
      if (line_break) {
        after_cr_ = c == '\r';
        finish_line();
      }
    }
  }

  std::string text() const {
    if (tail_lines_ == 0) return all_;
    std::string out = anchor_;
    for (const auto& l : lines_) out += l;
    out += partial_;
    return out;
  }

 private:
  void finish_line() {
    std::string line = std::move(partial_);
    partial_.clear();
    line_complete_back_ = false;
    if (is_blank_line(line)) {
      if (trailing_blank_ >= tail_lines_) return;  // run already long enough
      lines_.push_back(std::move(line));
      ++trailing_blank_;
    } else {
      lines_.push_back(std::move(line));
      trailing_blank_ = 0;
    }
    line_complete_back_ = true;
    // Keep the last N lines before the trailing blank run, plus that run,
    // and the last non-blank line dropped: stripping the tail then stops
    // where stripping the whole text would.
    while (lines_.size() > tail_lines_ + trailing_blank_) {
      if (!is_blank_line(lines_.front())) anchor_ = std::move(lines_.front());
      lines_.pop_front();
    }
  }

  std::size_t tail_lines_;
  std::string all_;
  std::deque<std::string> lines_;
  std::string partial_;
  std::string anchor_;
  std::size_t trailing_blank_ = 0;
  bool after_cr_ = false;
  bool line_complete_back_ = false;
};

}  // namespace detail

namespace {

// The environment for the child: ours with `env` added or replaced.
std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& kv : env) {
      if (kv.first == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& kv : env) out.push_back(kv.first + "=" + kv.second);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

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

// The child tells the parent why it could not start, then ends.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// In the child after fork: only async-signal-safe calls. Reports the errno
// of a failed step or exec on `report_fd` and ends.
[[noreturn]] void run_child(const FileActions& actions, const std::vector<char*>& candidates, char* const* argv,
                            char* const* envp, int report_fd, pid_t parent) {
  auto fail = [report_fd](int err) { child_fail(report_fd, err); };
  // Its own process group (the termination handlers kill it as a whole),
  // and it dies with us, also when we are killed outright.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  // Default signal handling and an empty mask, whatever ours are.
  for (int sig : {SIGPIPE, SIGXFSZ, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  for (const auto& step : actions.steps) {
    if (step.kind == FileActions::Step::OpenNull) {
      const int fd = ::open("/dev/null", step.flags);
      if (fd < 0) fail(errno);
      if (fd != step.target) {
        if (::dup2(fd, step.target) < 0) fail(errno);
        ::close(fd);
      }
    } else if (step.fd == step.target) {
      if (::fcntl(step.fd, F_SETFD, 0) < 0) fail(errno);
    } else if (::dup2(step.fd, step.target) < 0) {
      fail(errno);
    }
  }
  if (actions.dir && ::chdir(actions.dir->c_str()) != 0) fail(errno);
  // execvp's search: EACCES is remembered and the search goes on; a missing
  // entry goes on; any other error ends it.
  int err = ENOENT;
  bool denied = false;
  for (char* file : candidates) {
    ::execve(file, argv, envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      fail(err);
    }
  }
  child_fail(report_fd, denied ? EACCES : err);
}

// An argument, variable or folder holding a NUL is refused as Python refuses
// it: execve would take only the text before the NUL.
void refuse_embedded_nul(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::optional<std::string>& dir) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool found = std::any_of(argv.begin(), argv.end(), has_nul) || (dir && has_nul(*dir));
  for (const auto& [name, value] : env) found = found || has_nul(name) || has_nul(value);
  if (found) throw ValueError("embedded null byte");
}

pid_t spawn(const std::vector<std::string>& argv, FileActions& actions,
            const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) throw_errno(EINVAL, "cannot start a child without a program");
  refuse_embedded_nul(argv, env, actions.dir);
  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<char*> cargs = c_strings(args);
  std::vector<std::string> envs;
  std::vector<char*> cenv;
  char** envp = environ;
  if (!env.empty()) {
    envs = build_env(env);
    cenv = c_strings(envs);
    envp = cenv.data();
  }
  std::vector<std::string> candidates = exec_candidates(args[0]);
  std::vector<char*> ccandidates;
  for (auto& c : candidates) ccandidates.push_back(c.data());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  const pid_t parent = ::getpid();
  // No handler of ours may run in the child before it has reset them: every
  // signal stays blocked across the fork (the child unblocks them itself).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(actions, ccandidates, cargs.data(), envp, report_write.get(), parent);
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw_errno(fork_err, "cannot start " + argv[0]);
  ::setpgid(pid, pid);  // also here, so the group exists before we go on
  cleanup::register_child_group(pid);
  report_write.reset();
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup::unregister_child_group(pid);
    throw_errno(child_err, "cannot start " + argv[0]);
  }
  return pid;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Reaps a child that has ended: its group leaves the termination registry
// first, while its pid cannot be reused yet.
int reap(pid_t pid) {
  cleanup::unregister_child_group(pid);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

// Blocking wait; returns the decoded exit status.
int wait_child(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return reap(pid);
}

// Non-blocking wait: the decoded status once the child has ended.
std::optional<int> try_wait_child(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::nullopt;
      return reap(pid);
    }
    if (errno == EINTR) continue;
    return reap(pid);
  }
}

// Writes to a pipe without letting SIGPIPE end our process; returns the
// write's result with errno as set by it.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    // Consume the SIGPIPE our write raised for this thread.
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return w;
}

// Where one output stream of the child goes in the parent.
struct StreamTarget {
  Output mode = Output::Discard;
  bool is_stderr = false;
  detail::TextSink* sink = nullptr;
  bool keep_inherited = false;  // an inherited stream's tail is kept in `sink` too
  const StderrObserver* observer = nullptr;

  void deliver(std::string_view chunk) const {
    if (observer && *observer) (*observer)(chunk);
    if (mode == Output::Inherit) {
      (is_stderr ? g_stderr_sink : g_stdout_sink).load()(chunk);
      if (keep_inherited && sink) sink->append(chunk);
    } else if (mode == Output::Capture && sink) {
      sink->append(chunk);
    }
  }
};

// Reads one chunk; false at end of stream or on error.
bool read_chunk(int fd, const StreamTarget& target, char* buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf, kReadChunk);
    if (n > 0) {
      target.deliver(std::string_view(buf, static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Reads what is immediately available without waiting.
void read_available(Fd& fd, const StreamTarget& target, char* buf) {
  if (!fd.valid()) return;
  set_nonblocking(fd.get());
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, kReadChunk);
    if (n > 0) {
      target.deliver(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  fd.reset();
}

}  // namespace

std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env ? path_env : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}


void set_inherited_output_sinks(OutputSink out, OutputSink err) {
  g_stdout_sink.store(out ? out : write_to_stdout);
  g_stderr_sink.store(err ? err : write_to_stderr);
}

namespace {

using RunClock = std::chrono::steady_clock;

// The pipes of a captured child and what its standard streams become.
struct ChildStdio {
  Pipe in, out, err;
  FileActions actions;
};

ChildStdio child_stdio(const RunOptions& options) {
  ChildStdio stdio;
  if (options.stdin_data) {
    stdio.in = make_pipe();
    stdio.actions.dup2(stdio.in.read_end.get(), STDIN_FILENO);
  } else {
    stdio.actions.open_null(STDIN_FILENO, O_RDONLY);
  }
  if (options.stdout_mode == Output::Discard) {
    stdio.actions.open_null(STDOUT_FILENO, O_WRONLY);
  } else {
    stdio.out = make_pipe();
    stdio.actions.dup2(stdio.out.write_end.get(), STDOUT_FILENO);
  }
  if (options.stderr_mode == Output::Discard && !options.stderr_observer) {
    stdio.actions.open_null(STDERR_FILENO, O_WRONLY);
  } else {
    stdio.err = make_pipe();
    stdio.actions.dup2(stdio.err.write_end.get(), STDERR_FILENO);
  }
  if (options.cwd) stdio.actions.chdir(*options.cwd);
  return stdio;
}

// Our ends of the child's streams while it runs.
struct ChildStreams {
  Fd& in;
  Fd& out;
  Fd& err;
  std::string_view pending_in;
  StreamTarget& out_target;
  StreamTarget& err_target;
};

// Writes what is left of the standard input as far as the pipe takes it.
void feed_stdin(ChildStreams& s, short revents) {
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    s.in.reset();
    return;
  }
  std::size_t chunk = std::min<std::size_t>(s.pending_in.size(), kReadChunk);
  ssize_t w = write_no_sigpipe(s.in.get(), s.pending_in.data(), chunk);
  if (w > 0) {
    s.pending_in.remove_prefix(static_cast<std::size_t>(w));
    if (s.pending_in.empty()) s.in.reset();
  } else if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
    s.in.reset();  // the child closed its stdin
  }
}

// Feeds and reads the child's streams until all are closed; true when the
// deadline passed first (the child is then killed).
bool pump_streams(pid_t pid, const std::optional<RunClock::time_point>& deadline, ChildStreams& s,
                  std::vector<char>& buf) {
  while (s.in.valid() || s.out.valid() || s.err.valid()) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - RunClock::now()).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        return true;
      }
      wait_ms = static_cast<int>(std::min<long long>(left + 1, 60'000));
    }
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (s.in.valid()) {
      idx_in = n;
      fds[n++] = pollfd{s.in.get(), POLLOUT, 0};
    }
    if (s.out.valid()) {
      idx_out = n;
      fds[n++] = pollfd{s.out.get(), POLLIN, 0};
    }
    if (s.err.valid()) {
      idx_err = n;
      fds[n++] = pollfd{s.err.get(), POLLIN, 0};
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    if (rc == 0) continue;
    if (idx_in >= 0 && fds[idx_in].revents) feed_stdin(s, fds[idx_in].revents);
    if (idx_out >= 0 && fds[idx_out].revents) {
      if (!read_chunk(s.out.get(), s.out_target, buf.data())) s.out.reset();
    }
    if (idx_err >= 0 && fds[idx_err].revents) {
      if (!read_chunk(s.err.get(), s.err_target, buf.data())) s.err.reset();
    }
  }
  return false;
}

// The pipes are closed but the child may still run: waits for it until the
// deadline; true when the deadline passed (the child is then killed).
bool wait_until_deadline(pid_t pid, RunClock::time_point deadline, RunResult& result) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto st = try_wait_child(pid)) {
      result.exit_code = *st;
      return false;
    }
    if (RunClock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      return true;
    }
    std::this_thread::sleep_for(std::min<RunClock::duration>(pause, deadline - RunClock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  detail::TextSink out_sink(0);
  detail::TextSink err_sink(options.stderr_tail_lines);
  StreamTarget out_target{options.stdout_mode, false, &out_sink};
  StreamTarget err_target{options.stderr_mode, true, &err_sink,
                          options.stderr_mode == Output::Inherit && options.stderr_tail_lines > 0,
                          &options.stderr_observer};

  ChildStdio stdio = child_stdio(options);
  const auto start = RunClock::now();
  pid_t pid = spawn(argv, stdio.actions, options.env);
  stdio.in.read_end.reset();
  stdio.out.write_end.reset();
  stdio.err.write_end.reset();

  std::optional<RunClock::time_point> deadline;
  if (options.timeout) deadline = start + *options.timeout;

  ChildStreams streams{stdio.in.write_end, stdio.out.read_end, stdio.err.read_end, {}, out_target, err_target};
  if (options.stdin_data) {
    streams.pending_in = *options.stdin_data;
    if (streams.pending_in.empty())
      streams.in.reset();
    else
      set_nonblocking(streams.in.get());
  }

  std::vector<char> buf(kReadChunk);
  bool killed = false;
  try {
    killed = pump_streams(pid, deadline, streams, buf);
  } catch (...) {
    ::kill(pid, SIGKILL);
    wait_child(pid);
    throw;
  }

  if (!killed && deadline) killed = wait_until_deadline(pid, *deadline, result);
  if (killed) {
    result.timed_out = true;
    result.exit_code = wait_child(pid);
    // Whatever the child wrote before it died; a grandchild still holding
    // the pipes does not keep us waiting.
    read_available(streams.out, out_target, buf.data());
    read_available(streams.err, err_target, buf.data());
  } else if (!deadline) {
    result.exit_code = wait_child(pid);
  }
  result.stdout_text = out_sink.text();
  result.stderr_text = err_sink.text();
  return result;
}

// ---------------------------------------------------------------------------

StreamingChild::StreamingChild(const std::vector<std::string>& argv, Output stderr_mode,
                               std::size_t stderr_tail_lines)
    : stderr_mode_(stderr_mode), stderr_sink_(std::make_unique<detail::TextSink>(stderr_tail_lines)) {
  FileActions actions;
  actions.open_null(STDIN_FILENO, O_RDONLY);
  Pipe out_pipe = make_pipe();
  actions.dup2(out_pipe.write_end.get(), STDOUT_FILENO);
  Pipe err_pipe;
  if (stderr_mode == Output::Discard) {
    actions.open_null(STDERR_FILENO, O_WRONLY);
  } else {
    err_pipe = make_pipe();
    actions.dup2(err_pipe.write_end.get(), STDERR_FILENO);
  }
  pid_ = spawn(argv, actions, {});
  stdout_fd_ = out_pipe.read_end.release();
  if (err_pipe.read_end.valid()) {
    stderr_fd_ = err_pipe.read_end.release();
    set_nonblocking(stderr_fd_);
  }
}

StreamingChild::StreamingChild(const std::vector<std::string>& argv, StderrFile stderr_file)
    : stderr_mode_(Output::Discard), stderr_sink_(std::make_unique<detail::TextSink>(0)) {
  FileActions actions;
  actions.open_null(STDIN_FILENO, O_RDONLY);
  Pipe out_pipe = make_pipe();
  actions.dup2(out_pipe.write_end.get(), STDOUT_FILENO);
  actions.dup2(stderr_file.fd, STDERR_FILENO);
  pid_ = spawn(argv, actions, {});
  stdout_fd_ = out_pipe.read_end.release();
}

StreamingChild::~StreamingChild() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    close_fds();
    wait_child(pid_);
    reaped_ = true;
  }
  close_fds();
}

void StreamingChild::close_fds() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  stdout_fd_ = -1;
  stderr_fd_ = -1;
}

void StreamingChild::drain_stderr(bool block) {
  if (stderr_fd_ < 0) return;
  StreamTarget target{stderr_mode_, true, stderr_sink_.get()};
  std::vector<char> buf(kReadChunk);
  for (;;) {
    ssize_t n = ::read(stderr_fd_, buf.data(), buf.size());
    if (n > 0) {
      target.deliver(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!block) return;
      pollfd p{stderr_fd_, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    ::close(stderr_fd_);  // end of stream or error
    stderr_fd_ = -1;
    return;
  }
}

std::size_t StreamingChild::read_exact(char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n && stdout_fd_ >= 0) {
    pollfd fds[2];
    int count = 0;
    fds[count++] = pollfd{stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0) fds[count++] = pollfd{stderr_fd_, POLLIN, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(count), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    if (count > 1 && fds[1].revents) drain_stderr(false);
    if (fds[0].revents) {
      ssize_t r = ::read(stdout_fd_, buffer + got, n - got);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      } else {
        return got;  // end of stream; the pipe stays open until wait()
      }
    }
  }
  return got;
}

int StreamingChild::wait() {
  if (reaped_) return exit_code_;
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
  drain_stderr(true);
  exit_code_ = wait_child(pid_);
  reaped_ = true;
  return exit_code_;
}

void StreamingChild::kill() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

std::string StreamingChild::stderr_text() const { return stderr_sink_->text(); }

bool write_to_pipe(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = write_no_sigpipe(fd, data.data(), std::min<std::size_t>(data.size(), kReadChunk));
    if (w > 0) {
      data.remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

struct HeldOutputChild::State {
  pid_t pid = -1;
  bool reaped = false;
  int exit_code = 0;
  Fd out;
  Fd err;
  std::mutex mutex;
  bool released = false;
  std::vector<std::pair<bool, std::string>> held;  // (is stderr, text) in arrival order
  std::exception_ptr sink_error;
  std::optional<detail::TextSink> err_tail;
  StderrObserver observer;
  std::thread pump;

  // Under the lock: out now, or held for later.
  void deliver(bool is_stderr, std::string_view text) {
    if (sink_error) return;
    if (!released) {
      held.emplace_back(is_stderr, std::string(text));
      return;
    }
    try {
      (is_stderr ? g_stderr_sink : g_stdout_sink).load()(text);
    } catch (...) {
      sink_error = std::current_exception();
      ::kill(pid, SIGKILL);
    }
  }

  // Reads both streams until they end.
  void run_pump() {
    std::vector<char> buf(kReadChunk);
    while (out.valid() || err.valid()) {
      pollfd fds[2];
      Fd* owners[2];
      nfds_t n = 0;
      for (Fd* fd : {&out, &err}) {
        if (!fd->valid()) continue;
        owners[n] = fd;
        fds[n++] = pollfd{fd->get(), POLLIN, 0};
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        const ssize_t got = ::read(owners[i]->get(), buf.data(), buf.size());
        if (got > 0) {
          std::lock_guard<std::mutex> lock(mutex);
          const std::string_view text(buf.data(), static_cast<std::size_t>(got));
          if (owners[i] == &err && observer) observer(text);
          if (owners[i] == &err && err_tail) err_tail->append(text);
          deliver(owners[i] == &err, text);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          owners[i]->reset();
        }
      }
    }
  }
};

HeldOutputChild::HeldOutputChild(const std::vector<std::string>& argv, std::size_t stderr_tail_lines,
                                 StderrObserver observer)
    : state_(std::make_unique<State>()) {
  if (stderr_tail_lines > 0) state_->err_tail.emplace(stderr_tail_lines);
  state_->observer = std::move(observer);
  RunOptions options;
  options.stdout_mode = Output::Inherit;
  options.stderr_mode = Output::Inherit;
  ChildStdio stdio = child_stdio(options);
  state_->pid = spawn(argv, stdio.actions, options.env);
  stdio.out.write_end.reset();
  stdio.err.write_end.reset();
  state_->out = std::move(stdio.out.read_end);
  state_->err = std::move(stdio.err.read_end);
  try {
    state_->pump = std::thread([state = state_.get()] { state->run_pump(); });
  } catch (...) {
    ::kill(state_->pid, SIGKILL);
    wait_child(state_->pid);
    throw;
  }
}

HeldOutputChild::~HeldOutputChild() {
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
  if (state_->pump.joinable()) state_->pump.join();
  if (!state_->reaped) wait_child(state_->pid);
}

void HeldOutputChild::release() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->released) return;
  state_->released = true;
  std::vector<std::pair<bool, std::string>> held = std::move(state_->held);
  for (const auto& [is_stderr, text] : held) state_->deliver(is_stderr, text);
}

bool HeldOutputChild::exited() const {
  if (state_->reaped) return true;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return true;
  }
}

int HeldOutputChild::pid() const { return state_->pid; }

std::string HeldOutputChild::stderr_tail() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->err_tail ? state_->err_tail->text() : std::string();
}

int HeldOutputChild::wait() {
  if (state_->reaped) return state_->exit_code;
  release();
  if (state_->pump.joinable()) state_->pump.join();
  state_->exit_code = wait_child(state_->pid);
  state_->reaped = true;
  if (state_->sink_error) std::rethrow_exception(state_->sink_error);
  return state_->exit_code;
}

}  // namespace tvl::proc
