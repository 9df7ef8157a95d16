// The parent's end of a child's output streams: the inherited-output sinks,
// pipes, the bounded text of a stream, and writes to a child's pipe that
// SIGPIPE cannot end us for.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/process_detail.hpp"

namespace tvl::proc {
namespace {

void write_to_stdout(std::string_view text) { fs::write_all(STDOUT_FILENO, text); }
void write_to_stderr(std::string_view text) { fs::write_all(STDERR_FILENO, text); }

std::atomic<OutputSink> g_stdout_sink{write_to_stdout};
std::atomic<OutputSink> g_stderr_sink{write_to_stderr};

// Longest line kept by a bounded tail; the rest of a longer line is dropped.
constexpr std::size_t kMaxTailLine = 64 * 1024;

bool is_blank_line(const std::string& line) {
  for (unsigned char c : line) {
    bool ws = c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
    if (!ws) return false;
  }
  return true;
}

}  // namespace

void set_inherited_output_sinks(OutputSink out, OutputSink err) {
  g_stdout_sink.store(out ? out : write_to_stdout);
  g_stderr_sink.store(err ? err : write_to_stderr);
}

namespace detail {

OutputSink inherited_sink(bool is_stderr) { return (is_stderr ? g_stderr_sink : g_stdout_sink).load(); }

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void TextSink::append(std::string_view data) {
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

std::string TextSink::text() const {
  if (tail_lines_ == 0) return all_;
  std::string out = anchor_;
  for (const auto& l : lines_) out += l;
  out += partial_;
  return out;
}

void TextSink::finish_line() {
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

void StreamTarget::deliver(std::string_view chunk) const {
  if (observer && *observer) (*observer)(chunk);
  if (mode == Output::Inherit) {
    inherited_sink(is_stderr)(chunk);
    if (keep_inherited && sink) sink->append(chunk);
  } else if (mode == Output::Capture && sink) {
    sink->append(chunk);
  }
}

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

}  // namespace detail

bool write_to_pipe(int fd, std::string_view data) {
  while (!data.empty()) {
    const std::size_t chunk = std::min<std::size_t>(data.size(), detail::kReadChunk);
    const ssize_t w = detail::write_no_sigpipe(fd, data.data(), chunk);
    if (w > 0) {
      data.remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace tvl::proc
