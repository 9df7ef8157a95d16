// Render job scratch directories with flock leases and a stale-job sweep.
#include "runtime/render_workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/cleanup.hpp"
#include "platform/error_text.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime_paths.hpp"

namespace tvl::runtime {

namespace {

constexpr const char* kRegistryLockName = ".registry-lock";
constexpr const char* kLeaseName = ".lease";
constexpr std::string_view kJobPrefix = "job-";
constexpr std::string_view kSuffixAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr int kNameAttempts = 100;

// OS errors read as the user sees them elsewhere: "[Errno N] reason: 'path'".
[[noreturn]] void throw_errno(int err, const std::string& path) {
  throw OsError(err, os_error_text(err, path));
}

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// An error that counts as "the path is not there" for the kind tests.
bool is_missing_error(int err) {
  return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP;
}

std::string random_suffix() {
  std::string out;
  while (out.size() < 8) {
    unsigned char buf[16];
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "");
    }
    for (ssize_t i = 0; i < n && out.size() < 8; ++i) {
      // 222 = 6 * 37: reject the rest so every character is equally likely.
      if (buf[i] < 222) out += kSuffixAlphabet[buf[i] % kSuffixAlphabet.size()];
    }
  }
  return out;
}

std::vector<std::string> list_job_entries(const std::string& root) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return names;  // an unreadable root has nothing to sweep
  while (dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name.starts_with(kJobPrefix)) names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// lstat; false when the path is missing, throws for any other failure.
bool lstat_or_missing(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (is_missing_error(err)) return false;
  throw_errno(err, path);
}

// True when the lease at `lease` exists and is held through another open file.
bool lease_is_held(const std::string& lease) {
  int fd = ::open(lease.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;  // cannot test it: treat as live
  bool held = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    held = true;
    break;
  }
  ::close(fd);  // gives the test lock back
  return held;
}

void sweep_stale_jobs(const std::string& root) {
  for (const std::string& name : list_job_entries(root)) {
    const std::string entry = paths::join(root, name);
    struct stat st {};
    if (!lstat_or_missing(entry, st)) continue;  // vanished
    if (S_ISLNK(st.st_mode)) continue;           // never follow a link
    if (!S_ISDIR(st.st_mode)) continue;
    const std::string lease = paths::join(entry, kLeaseName);
    struct stat lease_st {};
    const bool lease_exists = lstat_or_missing(lease, lease_st);
    if (lease_exists && S_ISLNK(lease_st.st_mode)) continue;
    if (lease_exists && lease_is_held(lease)) continue;
    fs::remove_all(entry);  // never follows links; a failure leaves it for the next sweep
  }
}

std::string choose_root(std::string_view parent) {
  if (!parent.empty()) return paths::join(parent, "tvl-render-workspaces");
  return paths::join(runtime_directory(".cache"), "render-workspaces");
}

// The root gets 0700 when it is made here; missing parents get the default
// bits. An existing root is used only when it is a real directory (not a
// link) of this user that nobody else may write to: the sweep deletes what
// it finds there.
void ensure_root(const std::string& root) {
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string parent = paths::dirname(trimmed);
  if (!parent.empty() && !paths::is_dir(parent)) {
    try {
      fs::make_dirs(parent);
    } catch (const OsError&) {
      throw;
    } catch (const std::system_error& e) {
      throw_errno(e.code().value(), os_error_filename(e, parent));
    }
  }
  if (::mkdir(trimmed.c_str(), 0700) == 0) return;
  const int err = errno;
  if (err != EEXIST) throw_errno(err, root);
  struct stat st {};
  if (::lstat(trimmed.c_str(), &st) != 0) throw_errno(errno, root);
  if (S_ISLNK(st.st_mode)) {
    throw OsError(ELOOP, "Render workspace root is a symbolic link: " + text::py_repr(root));
  }
  if (!S_ISDIR(st.st_mode)) throw_errno(EEXIST, root);
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw OsError(EPERM, "Render workspace root is not a private folder of this user: " + text::py_repr(root));
  }
}

std::string make_job_dir(const std::string& root) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = paths::join(root, std::string(kJobPrefix) + random_suffix());
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) throw_errno(errno, path);
  }
  throw_errno(EEXIST, root);
}

}  // namespace

namespace workspace_detail {

void lock(int fd, bool blocking) {
  const int op = LOCK_EX | (blocking ? 0 : LOCK_NB);
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    throw_errno(errno, "");
  }
}

RegistryLock::RegistryLock(const std::string& root) {
  const std::string path = paths::join(root, kRegistryLockName);
  fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) throw_errno(errno, path);
  try {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) throw_errno(errno, path);
    if (end == 0) write_all(fd_, "0", 1, path);
    lock(fd_, true);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

RegistryLock::~RegistryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace workspace_detail

RenderWorkspace::RenderWorkspace(std::string_view parent) : root_(choose_root(parent)) {
  ensure_root(root_);
  workspace_detail::RegistryLock registry(root_);
  sweep_stale_jobs(root_);
  path_ = make_job_dir(root_);
  try {
    const std::string lease = paths::join(path_, kLeaseName);
    lease_fd_ = ::open(lease.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (lease_fd_ < 0) throw_errno(errno, lease);
    write_all(lease_fd_, "0", 1, lease);
    workspace_detail::lock(lease_fd_, true);
    scratch_ = std::make_unique<cleanup::TempDirGuard>(paths::abspath(path_));
  } catch (...) {
    if (lease_fd_ >= 0) ::close(lease_fd_);
    lease_fd_ = -1;
    fs::remove_all(path_);
    throw;
  }
}

RenderWorkspace::~RenderWorkspace() {
  try {
    close();
  } catch (...) {
    // A destructor must not throw; the next sweep removes what is left.
  }
}

RenderWorkspace::RenderWorkspace(RenderWorkspace&& other) noexcept
    : root_(std::move(other.root_)), lease_fd_(std::exchange(other.lease_fd_, -1)),
      path_(std::move(other.path_)), scratch_(std::move(other.scratch_)) {}

RenderWorkspace& RenderWorkspace::operator=(RenderWorkspace&& other) noexcept {
  if (this != &other) {
    try {
      close();
    } catch (...) {
    }
    root_ = std::move(other.root_);
    lease_fd_ = std::exchange(other.lease_fd_, -1);
    path_ = std::move(other.path_);
    scratch_ = std::move(other.scratch_);
  }
  return *this;
}

void RenderWorkspace::close() {
  if (lease_fd_ < 0) return;
  workspace_detail::RegistryLock registry(root_);
  // The descriptor is gone after close() whatever it reports, so it is
  // never closed twice; on an error the directory stays for the next sweep.
  const int fd = std::exchange(lease_fd_, -1);
  const bool closed = ::close(fd) == 0 || errno == EINTR;
  const int err = errno;
  if (closed) fs::remove_all(path_);
  // Removed first, forgotten after: a termination in between finds nothing.
  if (scratch_) scratch_->release();
  scratch_.reset();
  if (!closed) throw_errno(err, "");
}

}  // namespace tvl::runtime
