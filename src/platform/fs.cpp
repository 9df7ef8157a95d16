/*
 * Wraps POSIX file calls with path checks, EINTR retries and cleanup after failure. Failures of
 * the operations mostly surface as std::system_error carrying errno, while the two checks of
 * outside paths word theirs as OsError, and queries and removals report by empty result or stay
 * silent. Temporary entries follow one pattern: draw a name, create it exclusively, and draw again
 * only on EEXIST. Atomic writing builds on the same names and finishes with a rename.
 */
#include "platform/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/paths.hpp"

namespace tvl::fs {
namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Eight random characters of [a-z0-9_] (the alphabet of Python's tempfile).
std::string random_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  unsigned char bytes[8];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so `got` marks where the next call, or the
  // fallback, goes on filling.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source: fall back to a weaker but unique-enough mix.
      for (std::size_t i = got; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>((reinterpret_cast<std::uintptr_t>(&got) >> (i * 3)) ^
                                              static_cast<unsigned>(::getpid()) ^ (i * 77) ^
                                              static_cast<unsigned>(std::rand()));
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // sizeof counts the terminating NUL, so one less leaves 37 characters: byte 40 becomes index 3,
  // 'd'.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return out;
}

// Unlike the public overload, this one names the file in its error. A short write is normal, so
// pointer and count advance until nothing is left.
void write_all(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::optional<Stat> to_stat(int rc, const struct stat& st) {
  // Any failure of the call, not just a missing entry, ends as nullopt.
  if (rc != 0) return std::nullopt;
  Stat s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // One integer keeps full precision: 2 s and 5 ns become 2000000005.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.is_regular = S_ISREG(st.st_mode);
  s.is_dir = S_ISDIR(st.st_mode);
  return s;
}

// Bounds the redraws, so a draw that keeps repeating an existing name ends in an error instead of
// looping forever.
constexpr int kMaxTries = 100;

}  // namespace

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Zero stands for no limit.
std::string read_file(const std::string& path) { return read_file(path, 0); }

// The pointer borrows the string's own buffer, so `path` must outlive its use and stay unmodified.
const char* c_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  return path.c_str();
}

namespace {

// The OS error that refuses an existing entry of this kind as a file to
// read or replace; 0 for a regular file.
int refusal_of(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  return S_ISDIR(mode) ? EISDIR : EINVAL;
}

[[noreturn]] void refuse(int err, const std::string& path) { throw OsError(err, os_error_text(err, path)); }

}  // namespace

std::string checked_input_path(const std::string& path) {
  struct stat st {};
  // A failing stat is no refusal here; the later reader meets the error itself.
  if (::stat(c_path(path), &st) == 0) {
    if (const int err = refusal_of(st.st_mode)) refuse(err, path);
  }
  return paths::abspath(path);
}

void prepare_output_target(const std::string& output_path) {
  c_path(output_path);
  // Tested before stat, which would let a name such as "new/" through when nothing exists there.
  if (!output_path.empty() && output_path.back() == '/') refuse(EISDIR, output_path);
  struct stat st {};
  if (::stat(output_path.c_str(), &st) == 0) {
    if (const int err = refusal_of(st.st_mode)) refuse(err, output_path);
  }
  // Made absolute first, so a bare "out.mp4" yields the working directory and not an empty folder,
  // which make_dirs rejects with ENOENT.
  const std::string folder = paths::dirname(paths::abspath(output_path));
  try {
    make_dirs(folder);
  } catch (const std::system_error& e) {
    throw os_error_from(e, folder);
  }
}

std::string read_file(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(c_path(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, path);
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation: it can change, and /proc files report 0. The loop
  // below reads to the real end in either case.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      (max_bytes == 0 || static_cast<std::size_t>(st.st_size) <= max_bytes))
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw_errno(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after the append, so memory can exceed the limit by up to one 64 KiB buffer. A file
    // of exactly max_bytes passes.
    if (max_bytes != 0 && out.size() > max_bytes) {
      ::close(fd);
      throw_errno(EFBIG, path);
    }
  }
  ::close(fd);
  return out;
}

namespace {

// Closes the descriptor when it goes out of scope.
struct ScopedFd {
  int fd;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The rest of `in` to `out` through the kernel; false when sendfile cannot
// serve these files (then nothing was copied).
bool send_all(int in, int out) {
  bool sent_any = false;
  while (true) {
    // With a null offset the kernel advances the position of `in` itself, so each call continues
    // where the last one stopped.
    const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n > 0) {
      sent_any = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // Falling back is allowed only before the first byte has moved; after that the same errno is a
    // real failure.
    if (!sent_any && (errno == EINVAL || errno == ENOSYS)) return false;
    throw_errno(errno, "copy");
  }
}

}  // namespace

void copy_file(const std::string& from, const std::string& to) {
  // The source is opened before the target is truncated, so an unreadable source leaves the target
  // untouched.
  const ScopedFd in{::open(c_path(from), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw_errno(errno, "copy");
  ScopedFd out{::open(c_path(to), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) throw_errno(errno, "copy");
  if (!send_all(in.fd, out.fd)) {
    char buf[1 << 16];
    while (true) {
      const ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno(errno, "copy");
      if (n == 0) break;
      write_all(out.fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  // Closed by hand because close can report a delayed write error, which the destructor would
  // drop. The descriptor is set to -1 even on failure: Linux has released it by then, and a second
  // close could hit one that another thread just opened.
  if (::close(out.fd) != 0) {
    const int err = errno;
    out.fd = -1;
    throw_errno(err, "copy");
  }
  out.fd = -1;
}

void write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  c_path(path);
  std::string dir = paths::dirname(path);
  const std::string base = paths::basename(path);
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < kMaxTries; ++i) {
    // The temporary sits in the target's folder because rename cannot cross file systems.
    // "a/b.txt" gives "a/.b.txt.tmp-" plus eight characters.
    tmp = paths::join(dir, "." + base + ".tmp-" + random_name());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    // Leaves on success or on an error that a new name would not cure; otherwise `fd` is still -1
    // after the last try.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) throw_errno(errno, path);
  try {
    write_all(fd, data, path);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) throw_errno(errno, path);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err, path);
  }
  // Readers see either the old file or the complete new one, since rename swaps the entry in one
  // step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err, path);
  }
  // Make the new directory entry durable too (best effort).
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

const NameDraw& random_name_draw() {
  static const NameDraw draw = random_name;
  return draw;
}

std::string make_temp_file(const std::string& dir, std::string_view prefix, std::string_view suffix,
                           const NameDraw& draw) {
  const std::string d = dir.empty() ? temp_dir() : dir;
  for (int i = 0; i < kMaxTries; ++i) {
    std::string name = paths::join(d, std::string(prefix) + draw() + std::string(suffix));
    int fd = ::open(c_path(name), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) throw_errno(errno, name);
  }
  // Reports the folder, as no single name is to blame once all tries collide.
  throw_errno(EEXIST, d);
}

std::string make_temp_fifo(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  const std::string d = dir.empty() ? temp_dir() : dir;
  for (int i = 0; i < kMaxTries; ++i) {
    std::string name = paths::join(d, std::string(prefix) + random_name() + std::string(suffix));
    // mkfifo, like mkdir below, fails with EEXIST on an existing name, so it needs no exclusive
    // flag.
    if (::mkfifo(c_path(name), 0600) == 0) return name;
    if (errno != EEXIST) throw_errno(errno, name);
  }
  throw_errno(EEXIST, d);
}

std::string make_temp_dir(std::string_view prefix, const std::string& dir) {
  const std::string d = dir.empty() ? temp_dir() : dir;
  for (int i = 0; i < kMaxTries; ++i) {
    std::string name = paths::join(d, std::string(prefix) + random_name());
    if (::mkdir(c_path(name), 0700) == 0) return name;
    if (errno != EEXIST) throw_errno(errno, name);
  }
  throw_errno(EEXIST, d);
}

std::string temp_dir() {
  const char* env = std::getenv("TMPDIR");
  // An unset, empty or stale TMPDIR falls through to /tmp.
  if (env != nullptr && *env != '\0' && paths::is_dir(env)) return env;
  return "/tmp";
}

void remove_all(const std::string& path) noexcept {
  // A NUL would cut the C string short and could delete another path.
  if (path.empty() || path.find('\0') != std::string::npos) return;
  std::error_code ec;
  // std::filesystem::remove_all removes symbolic links themselves, never
  // what they point to.
  std::filesystem::remove_all(std::filesystem::path(path), ec);
}

void remove_file(const std::string& path) noexcept {
  if (path.empty() || path.find('\0') != std::string::npos) return;
  ::unlink(path.c_str());
}

void make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) throw_errno(ENOENT, path);
  c_path(path);
  if (paths::is_dir(path)) return;
  // Without this "a/b/" would have an empty last part, and its parent would be taken as "a/b". A
  // lone "/" stays as it is.
  std::string stripped = path;
  while (stripped.size() > 1 && stripped.back() == '/') stripped.pop_back();
  const std::string head = paths::dirname(stripped);
  const std::string tail = paths::basename(stripped);
  // Climbs until a parent exists, then creates downwards: with only "a" present, "a/b/c" makes
  // "a/b" first. `mode` applies to each level made.
  if (!head.empty() && !tail.empty() && !paths::exists(head)) make_dirs(head, mode);
  // For "a/." the recursion has already made "a", and mkdir would fail on the dot itself.
  if (tail == "." || tail == "..") return;
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made the folder since the check above, which counts as success; a
    // file of that name still fails.
    if (err == EEXIST && paths::is_dir(path)) return;
    throw_errno(err, path);
  }
}

unsigned default_file_mode() {
  // The umask is read without changing it (changing it would race with
  // other threads creating files): Linux reports it in /proc/self/status.
  try {
    const std::string status = read_file("/proc/self/status");
    const std::size_t at = status.find("\nUmask:");
    if (at != std::string::npos) {
      // 7 is the length of "\nUmask:", and strtoul skips the blanks after it. The number is octal:
      // a mask of 022 turns 0666 into 0644.
      const unsigned mask = static_cast<unsigned>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
      return 0666u & ~mask;
    }
  } catch (const std::system_error&) {
  }
  return 0644;
}

std::optional<std::uint64_t> free_bytes(const std::string& path) {
  struct statvfs vfs {};
  if (path.find('\0') != std::string::npos || ::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for root and is counted in units of f_frsize. Both are
  // widened before multiplying to avoid overflow.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::optional<Stat> stat(const std::string& path) {
  struct stat st {};
  int rc = ::stat(c_path(path), &st);
  return to_stat(rc, st);
}

std::optional<Stat> lstat(const std::string& path) {
  struct stat st {};
  // Judges a link itself, so for one both is_regular and is_dir are false.
  int rc = ::lstat(c_path(path), &st);
  return to_stat(rc, st);
}

}  // namespace tvl::fs
