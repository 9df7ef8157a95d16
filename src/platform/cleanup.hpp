#pragma once
// What a cancelled run must not leave behind: the child processes it started
// and the temporary files it is writing.
//
// Every child of the process layer runs in a process group of its own that
// is registered here while it lives; temporary files register themselves
// through TempFileGuard. The termination handlers (SIGTERM, SIGINT, SIGHUP;
// installed once at start-up) kill every registered child group, remove
// every registered temporary file and then end the process by the same
// signal. The registries are fixed tables written with atomics, so the
// handlers stay async-signal-safe; a registration that finds its table full
// is simply not registered (the child still dies with us through its parent
// death signal).
#include <sys/types.h>

#include <string>

namespace tvl::cleanup {

// A child process group to kill on termination (registered by the process
// layer right after the start, unregistered just before the child is reaped).
void register_child_group(pid_t pgid) noexcept;
void unregister_child_group(pid_t pgid) noexcept;

// Installs the termination handlers. Runs once; later calls do nothing.
void install_termination_handlers();

// A temporary file of this run: removed on termination and, unless
// release()d (after it was renamed into place), when the guard ends.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::string path);
  ~TempFileGuard();
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  const std::string& path() const noexcept { return path_; }
  // The file has been moved into place (or removed): forget it.
  void release() noexcept;

 private:
  std::string path_;
  int slot_ = -1;
};

}  // namespace tvl::cleanup
