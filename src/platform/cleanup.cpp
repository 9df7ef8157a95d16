#include "platform/cleanup.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/fs.hpp"

namespace tvl::cleanup {
namespace {

constexpr int kChildSlots = 512;
constexpr int kTempSlots = 128;
constexpr std::size_t kPathBytes = 4096;

std::atomic<pid_t> g_children[kChildSlots];

// A temporary-file slot: 0 free, 1 being filled or emptied, 2 holds a path.
struct TempSlot {
  std::atomic<int> state{0};
  char path[kPathBytes];
};
TempSlot g_temps[kTempSlots];

void on_termination(int sig) {
  for (auto& child : g_children) {
    const pid_t pgid = child.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
  for (auto& slot : g_temps) {
    if (slot.state.load() == 2) ::unlink(slot.path);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void register_child_group(pid_t pgid) noexcept {
  for (auto& child : g_children) {
    pid_t expected = 0;
    if (child.compare_exchange_strong(expected, pgid)) return;
  }
}

void unregister_child_group(pid_t pgid) noexcept {
  for (auto& child : g_children) {
    pid_t expected = pgid;
    if (child.compare_exchange_strong(expected, 0)) return;
  }
}

void install_termination_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_termination;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, sig);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  });
}

TempFileGuard::TempFileGuard(std::string path) : path_(std::move(path)) {
  if (path_.size() >= kPathBytes) return;
  for (int i = 0; i < kTempSlots; ++i) {
    int expected = 0;
    if (g_temps[i].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(g_temps[i].path, path_.c_str(), path_.size() + 1);
      g_temps[i].state.store(2);
      slot_ = i;
      return;
    }
  }
}

void TempFileGuard::release() noexcept {
  if (slot_ >= 0) {
    g_temps[slot_].state.store(1);
    g_temps[slot_].path[0] = '\0';
    g_temps[slot_].state.store(0);
    slot_ = -1;
  }
  path_.clear();
}

TempFileGuard::~TempFileGuard() {
  if (!path_.empty()) fs::remove_file(path_);
  release();
}

}  // namespace tvl::cleanup
