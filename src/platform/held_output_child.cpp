// HeldOutputChild: a child started ahead of its turn whose output is held,
// in order, until released to the parent's streams.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_detail.hpp"

namespace tvl::proc {

using namespace detail;

// Shared by the owner and the pump thread. The mutex guards the release flag, the held text, the
// stderr tail and the sink error while the pump runs. The pump uses a raw pointer to this object,
// so it must be joined before the state is destroyed.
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
      inherited_sink(is_stderr)(text);
    } catch (...) {
      // An exception leaving the pump thread would end the process, so it is kept for wait() to
      // rethrow. Later text is dropped.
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
        // Open streams are packed to the front, so once stdout has ended stderr sits at index 0;
        // `owners` maps the slot back.
        owners[n] = fd;
        fds[n++] = pollfd{fd->get(), POLLIN, 0};
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (nfds_t i = 0; i < n; ++i) {
        // A hang-up also leads to a read, which returns the remaining bytes first and then 0.
        if (!fds[i].revents) continue;
        const ssize_t got = ::read(owners[i]->get(), buf.data(), buf.size());
        if (got > 0) {
          std::lock_guard<std::mutex> lock(mutex);
          const std::string_view text(buf.data(), static_cast<std::size_t>(got));
          // The observer and the tail get stderr as it arrives, even while its output is still
          // held.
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
  // The parent's write ends must be closed, or the pump would never see the end of either stream.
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
  // Killed before the join, because the pump runs until the streams end.
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
  if (state_->pump.joinable()) state_->pump.join();
  if (!state_->reaped) wait_child(state_->pid);
}

void HeldOutputChild::release() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->released) return;
  // Set before the replay, or deliver would hold the text again. The lock is kept throughout, so
  // newer output cannot overtake older.
  state_->released = true;
  std::vector<std::pair<bool, std::string>> held = std::move(state_->held);
  for (const auto& [is_stderr, text] : held) state_->deliver(is_stderr, text);
}

bool HeldOutputChild::exited() const {
  if (state_->reaped) return true;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped for wait_child; with WNOHANG, si_pid stays 0 while it is
    // running.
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
  // Joined before reaping, so the pump's kill cannot reach a reused pid and sink_error can be read
  // without the lock.
  if (state_->pump.joinable()) state_->pump.join();
  state_->exit_code = wait_child(state_->pid);
  state_->reaped = true;
  // Only the first call rethrows; `reaped` is already set, so a later one returns the exit code.
  if (state_->sink_error) std::rethrow_exception(state_->sink_error);
  return state_->exit_code;
}

}  // namespace tvl::proc
