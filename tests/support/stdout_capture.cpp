/*
 * Points descriptors 1 and 2 at unlinked temporary files while a function runs, then restores
 * them, also when it throws, and reads the files back. The descriptors and the atomic are
 * process-wide, so captures must not overlap.
 */
#include "support/stdout_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tvl::test {
namespace {

std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

int temp_fd() {
  char name[] = "/tmp/capture_XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  return fd;
}

// The file behind descriptor 1 while a capture runs, -1 otherwise.
std::atomic<int> g_running_out{-1};

}  // namespace

std::string captured_out_so_far() {
  std::string out;
  const int fd = g_running_out.load();
  if (fd < 0) return out;
  // Descriptor 1 shares its file offset with `fd`. pread leaves that offset alone, whereas a seek
  // and read would move the place where the next write lands.
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

Captured capture_output(const std::function<void()>& body) {
  // Text buffered before the capture must reach the old descriptors; restore() flushes before its
  // dup2 calls for the opposite reason.
  std::fflush(stdout);
  std::fflush(stderr);
  int out_fd = temp_fd();
  int err_fd = temp_fd();
  int saved_out = ::dup(1);
  int saved_err = ::dup(2);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  g_running_out.store(out_fd);
  auto restore = [&] {
    g_running_out.store(-1);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
  };
  try {
    body();
  } catch (...) {
    restore();
    ::close(out_fd);
    ::close(err_fd);
    throw;
  }
  restore();
  Captured c{read_all(out_fd), read_all(err_fd)};
  ::close(out_fd);
  ::close(err_fd);
  return c;
}

}  // namespace tvl::test
