// StreamingChild: a child whose stdout is read as a stream, its stderr
// dropped, kept or written to a file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_detail.hpp"

namespace tvl::proc {

using namespace detail;

// Runs a child with null stdin and feeds its stdout to the caller through read_exact, while stderr
// goes to the null device, a TextSink or a given descriptor. read_exact also empties the stderr
// pipe as it waits, so a child with much to say there does not stall. The usual order is
// read_exact until done, then wait, which drains the rest of stderr and reaps the child. Once
// reaped_ is set, no method signals or waits for the pid again.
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
  // Only the read end is taken over. A write end left open in this process would keep the stream
  // from ever ending.
  stdout_fd_ = out_pipe.read_end.release();
  if (err_pipe.read_end.valid()) {
    stderr_fd_ = err_pipe.read_end.release();
    // Lets drain_stderr read until the pipe is empty and return, where a blocking read would hold
    // up read_exact.
    set_nonblocking(stderr_fd_);
  }
}

// Makes no stderr pipe: the child writes straight to the given descriptor, and its text does not
// pass through the sink.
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
    // The kill comes before the wait, which could otherwise last as long as the child chose to
    // run.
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

// With `block` false it takes what is there and returns; with true it polls until the stream ends.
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
    // Marks the stream as finished, so later calls return at once and read_exact stops polling it;
    // a pipe at its end would wake every poll.
    stderr_fd_ = -1;
    return;
  }
}

// Returns fewer than n bytes only at end of stream, on a read error or once stdout is closed; a
// failing poll throws.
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
    // Any event counts, not just POLLIN, so a hang-up is noticed as well.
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
  // Closing stdout first means a child still writing gets a broken pipe instead of blocking on a
  // full one. Stderr is then drained before the wait for the same reason.
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
  drain_stderr(true);
  exit_code_ = wait_child(pid_);
  reaped_ = true;
  return exit_code_;
}

// Only sends the signal; wait() or the destructor still has to reap the child. After reaping, the
// pid may belong to another process.
void StreamingChild::kill() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

std::string StreamingChild::stderr_text() const { return stderr_sink_->text(); }

}  // namespace tvl::proc
