/*
 * Keeps two fixed tables, one of child process groups and one of temporary paths, which normal
 * code fills and empties while a termination signal handler may read them at any moment. Slots are
 * claimed by compare-and-exchange, so there is no lock that the handler could find held. The
 * handler kills the groups, removes the paths and then lets the signal end the process. Leftovers
 * of processes that ended without this are found by a later sweep through the process id in their
 * names.
 */
#include "platform/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"

namespace tvl::cleanup {
namespace {

constexpr int kChildSlots = 512;
constexpr int kTempSlots = 128;
constexpr std::size_t kPathBytes = 4096;

std::atomic<pid_t> g_children[kChildSlots];

// A temporary-entry slot.
enum SlotState : int { kFree = 0, kBusy = 1, kFile = 2, kFolder = 3 };
struct TempSlot {
  std::atomic<int> state{kFree};
  char path[kPathBytes];
};
TempSlot g_temps[kTempSlots];

// Folder removal inside the signal handler: system calls only, a bounded
// depth (scratch folders are shallow) and a stack buffer per level.
constexpr int kMaxDepth = 8;

void remove_tree_at(int parent_fd, const char* name, int depth);

// Unlinks (or descends into) every entry of the open folder `fd`; true when
// a pass found nothing left to remove. Entries removed while the listing is
// read may hide others, so the caller repeats passes.
bool empty_folder_pass(int fd, int depth) {
  // Aligned because the records are read in place as dirent64. Depths 0 to 8 may each hold one
  // buffer, about 18 KB of stack in all.
  alignas(struct dirent64) char buffer[2048];
  bool found = false;
  ::lseek(fd, 0, SEEK_SET);
  while (true) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* n = entry->d_name;
      if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
      found = true;
      bool folder = entry->d_type == DT_DIR;
      // Some file systems report no type. Without this query a folder would go to the plain
      // unlinkat, which cannot remove one.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        folder = ::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (folder) {
        remove_tree_at(fd, n, depth + 1);
      } else {
        ::unlinkat(fd, n, 0);
      }
    }
  }
  return !found;
}

void remove_tree_at(int parent_fd, const char* name, int depth) {
  // Content below depth 8 stays, and so do the folders above it, since a folder must be empty to
  // be removed.
  if (depth > kMaxDepth) return;
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a folder, or a link: the entry itself is unlinked and a link's target is left alone.
    if (errno == ENOTDIR || errno == ELOOP) ::unlinkat(parent_fd, name, 0);
    return;
  }
  // A plain folder takes two passes, one that removes the entries and one that sees none; four is
  // the limit if entries keep appearing.
  for (int pass = 0; pass < 4 && !empty_folder_pass(fd, depth); ++pass) {
  }
  ::close(fd);
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

void remove_folder_now(const char* path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    remove_tree_at(AT_FDCWD, path, 0);
    if (::access(path, F_OK) != 0) return;
    // A child killed a moment ago may still have been creating a file.
    const struct timespec pause {0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// Groups are killed first so that they stop creating files during the removal. The signal is
// masked while its handler runs, so the raise at the end takes effect, with the default action
// restored, once the handler returns.
void on_termination(int sig) {
  for (auto& child : g_children) {
    const pid_t pgid = child.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
  for (auto& slot : g_temps) {
    const int state = slot.state.load();
    if (state == kFile) ::unlink(slot.path);
    if (state == kFolder) remove_folder_now(slot.path);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int register_temp(const std::string& path, SlotState kind) noexcept {
  if (path.empty() || path.size() >= kPathBytes) return -1;
  for (int i = 0; i < kTempSlots; ++i) {
    int expected = kFree;
    if (g_temps[i].state.compare_exchange_strong(expected, kBusy)) {
      std::memcpy(g_temps[i].path, path.c_str(), path.size() + 1);
      // Stored only after the copy, so the handler, which skips kBusy slots, cannot read a
      // half-written path.
      g_temps[i].state.store(kind);
      return i;
    }
  }
  return -1;
}

void unregister_temp(int& slot) noexcept {
  if (slot < 0) return;
  g_temps[slot].state.store(kBusy);
  g_temps[slot].path[0] = '\0';
  g_temps[slot].state.store(kFree);
  slot = -1;
}

// The process id of a scratch name, when `name` is prefix + pid + "_" + the
// unique remainder + one of the suffixes.
std::optional<std::int64_t> scratch_owner(std::string_view name, std::string_view prefix,
                                          std::initializer_list<std::string_view> suffixes) {
  constexpr std::size_t kRemainder = 8;
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t underscore = rest.find('_');
  if (underscore == 0 || underscore == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(0, underscore);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::string_view tail = rest.substr(underscore + 1);
  for (std::string_view suffix : suffixes) {
    // With prefix "cut_" and suffix ".wav", "cut_4321_abcdefgh.wav" leaves the tail "abcdefgh.wav"
    // of 8 + 4 characters, and the owner is 4321.
    if (tail.size() == kRemainder + suffix.size() && tail.substr(kRemainder) == suffix) {
      return num::parse_py_int(std::string(digits));
    }
  }
  return std::nullopt;
}

// Zero is refused because kill would take it as the caller's own group; an answer other than
// ESRCH, such as EPERM, counts as alive.
bool process_gone(std::int64_t pid, const SignalProbe& probe) {
  return pid > 0 && probe(static_cast<pid_t>(pid)) == ESRCH;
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
    // Masking all three keeps a second termination signal from interrupting the handler on its
    // thread.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, sig);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  });
}

TempGuard::TempGuard(std::string path, bool folder)
    : path_(std::move(path)), folder_(folder), slot_(register_temp(path_, folder ? kFolder : kFile)) {}

void TempGuard::release() noexcept {
  unregister_temp(slot_);
  path_.clear();
}

TempGuard::~TempGuard() {
  // The entry is removed while still registered, so a signal arriving midway still finds it in the
  // table.
  if (folder_) {
    fs::remove_all(path_);
  } else {
    fs::remove_file(path_);
  }
  release();
}

std::string scratch_prefix(std::string_view prefix) {
  return std::string(prefix) + std::to_string(::getpid()) + "_";
}

const SignalProbe& system_signal_probe() {
  static const SignalProbe probe = [](pid_t pid) { return ::kill(pid, 0) == 0 ? 0 : errno; };
  return probe;
}

void sweep_orphans(const std::string& dir, std::string_view prefix,
                   std::initializer_list<std::string_view> suffixes, const SignalProbe& probe) {
  // Names are collected first and removed after the walk, so the sweep does not change the
  // directory under its own iterator.
  std::vector<std::string> orphans;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    const std::optional<std::int64_t> pid = scratch_owner(name, prefix, suffixes);
    if (pid && *pid != ::getpid() && process_gone(*pid, probe)) orphans.push_back(std::move(name));
  }
  for (const std::string& name : orphans) fs::remove_all(paths::join(dir, name));
}

}  // namespace tvl::cleanup
