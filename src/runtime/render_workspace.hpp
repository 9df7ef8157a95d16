#pragma once
// Private scratch directory of one render job.
//
// Every workspace is a fresh directory "job-" + 8 random characters of
// [a-z0-9_] (mode 0700) inside a workspace root, holding an exclusive flock
// on its ".lease" file for its whole life. Creating a workspace first sweeps
// the root: every job directory whose lease nobody holds (its owner closed
// it and failed to remove it, or was killed) is removed. One
// ".registry-lock" file in the root serialises creation, sweep and removal
// across processes and threads. Locks belong to the open file, so two
// workspaces of one process never sweep each other; every lock file is
// opened close-on-exec, so child processes never inherit a lease.
//
// Root: `parent` / "tvl-render-workspaces" when `parent` is given and not
// empty, else runtime_directory(".cache") / "render-workspaces".
//
// While open, the job directory is registered with the termination handlers
// (platform/cleanup), so a run ended by SIGTERM, SIGINT or SIGHUP removes
// it like its other scratch; only a run killed outright leaves it for the
// sweep.
#include <memory>
#include <string>
#include <string_view>

namespace tvl::cleanup {
class TempDirGuard;
}

namespace tvl::runtime {

class RenderWorkspace {
 public:
  // Creates the root (0700) when missing, sweeps stale job directories and
  // creates the job directory with its held lease. Throws std::system_error
  // on OS failures (the job directory it made is removed first). May wait
  // without limit for the registry lock.
  explicit RenderWorkspace(std::string_view parent = {});
  // Closes the workspace (errors swallowed), like leaving a guarded scope.
  ~RenderWorkspace();

  RenderWorkspace(const RenderWorkspace&) = delete;
  RenderWorkspace& operator=(const RenderWorkspace&) = delete;
  RenderWorkspace(RenderWorkspace&& other) noexcept;
  RenderWorkspace& operator=(RenderWorkspace&& other) noexcept;

  // The workspace root.
  const std::string& root() const noexcept { return root_; }
  // The job directory: the root joined with the "job-" name (not made
  // absolute).
  const std::string& path() const noexcept { return path_; }
  bool is_open() const noexcept { return lease_fd_ >= 0; }

  // Releases the lease and removes the job directory tree under the
  // registry lock, ignoring removal errors, and ends its registration with
  // the termination handlers. Later calls do nothing.
  void close();

 private:
  std::string root_;
  int lease_fd_ = -1;
  std::string path_;
  std::unique_ptr<cleanup::TempDirGuard> scratch_;  // the job directory's registration
};

namespace workspace_detail {

// Exclusive whole-file flock on `fd`; blocking waits, non-blocking throws
// std::system_error (EWOULDBLOCK) when another open file holds it.
void lock(int fd, bool blocking = true);

// Scoped hold of root / ".registry-lock" (created holding the byte "0").
class RegistryLock {
 public:
  explicit RegistryLock(const std::string& root);
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace workspace_detail

}  // namespace tvl::runtime
