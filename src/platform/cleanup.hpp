#pragma once
// What a cancelled run must not leave behind: the child processes it started
// and the temporary files and folders it is writing.
//
// Every child of the process layer runs in a process group of its own that
// is registered here while it lives; temporary files and folders register
// themselves through TempFileGuard and TempDirGuard. The termination
// handlers (SIGTERM, SIGINT, SIGHUP; installed once at start-up) kill every
// registered child group, remove every registered temporary file and folder
// (a folder with its content, never following links) and then end the
// process by the same signal. The registries are fixed tables written with
// atomics, and the handlers use system calls only, so they stay
// async-signal-safe; a registration that finds its table full is simply not
// registered (the child still dies with us through its parent death signal).
//
// A run that is killed outright leaves its scratch behind. Scratch entries
// are therefore named after their process (scratch_prefix), and a later run
// sweeps those whose process is gone (sweep_orphans).
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tvl::cleanup {

// A child process group to kill on termination (registered by the process
// layer right after the start, unregistered just before the child is reaped).
void register_child_group(pid_t pgid) noexcept;
void unregister_child_group(pid_t pgid) noexcept;

// Installs the termination handlers. Runs once; later calls do nothing.
void install_termination_handlers();

// A temporary entry of this run, registered while the guard holds it.
class TempGuard {
 public:
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

  const std::string& path() const noexcept { return path_; }
  // The entry has been moved into place (or removed): forget it.
  void release() noexcept;

 protected:
  TempGuard() = default;
  TempGuard(std::string path, bool folder);
  ~TempGuard();  // removes the entry unless released

 private:
  std::string path_;
  bool folder_ = false;
  int slot_ = -1;
};

// A temporary file of this run: removed on termination and, unless
// release()d (after it was renamed into place), when the guard ends.
class TempFileGuard : public TempGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::string path) : TempGuard(std::move(path), false) {}
};

// A temporary folder of this run: removed with its content on termination
// and, unless release()d, when the guard ends.
class TempDirGuard : public TempGuard {
 public:
  TempDirGuard() = default;
  explicit TempDirGuard(std::string path) : TempGuard(std::move(path), true) {}
};

// prefix + this process's id + "_": the start of a scratch entry's name,
// completed by a unique remainder (fs::make_temp_file, fs::make_temp_dir).
std::string scratch_prefix(std::string_view prefix);

// What kill(pid, 0) answers for a process id: 0 when the signal could be
// sent, else its errno (ESRCH: no such process; EPERM: a process of another
// user, which lives). Replaceable in tests.
using SignalProbe = std::function<int(pid_t)>;
const SignalProbe& system_signal_probe();

// Removes, in `dir`, the entries named prefix + pid + "_" + the 8-character
// unique remainder + one of `suffixes` whose process no longer exists (the
// probe answers ESRCH): files, and folders with their content (links are
// removed, never followed). Entries of this process, of living processes
// and every other name are left alone; errors (an unreadable folder
// included) are ignored.
void sweep_orphans(const std::string& dir, std::string_view prefix,
                   std::initializer_list<std::string_view> suffixes = {""},
                   const SignalProbe& probe = system_signal_probe());

}  // namespace tvl::cleanup
