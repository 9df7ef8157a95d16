// run(): a child started, fed and drained until it ends or its deadline
// passes; the standard streams a child gets from RunOptions.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_detail.hpp"

namespace tvl::proc {
namespace detail {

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

}  // namespace detail

using namespace detail;

namespace {

using RunClock = std::chrono::steady_clock;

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

}  // namespace tvl::proc
