// A library preloaded into the back end by tests (LD_PRELOAD) to make the
// operating system refuse one thing, so that a fallback can be run from
// outside. REFUSAL_SHIM names what is refused:
//   "mkfifo"         mkfifo fails with EPERM (a folder that holds no FIFOs);
//   "fifo_argument"  execve fails with EACCES when an argument names a FIFO
//                    (a child that reads a named pipe cannot be started);
//   "fifo_writer"    opening a FIFO for writing fails with EACCES (a pipe
//                    whose reader waits cannot be written).
// Both variables are removed from the environment when the library loads,
// so the back end's own children run without it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

enum class Refusal { None, Mkfifo, FifoArgument, FifoWriter };
Refusal g_refusal = Refusal::None;
// The real calls, looked up when the library loads (a forked child must not
// take the loader's locks).
using MkfifoCall = int (*)(const char*, mode_t);
using ExecveCall = int (*)(const char*, char* const[], char* const[]);
using OpenCall = int (*)(const char*, int, ...);
MkfifoCall g_mkfifo = nullptr;
ExecveCall g_execve = nullptr;
OpenCall g_open = nullptr;
OpenCall g_open64 = nullptr;

__attribute__((constructor)) void read_refusal() {
  const char* what = getenv("REFUSAL_SHIM");
  if (what != nullptr && strcmp(what, "mkfifo") == 0) g_refusal = Refusal::Mkfifo;
  if (what != nullptr && strcmp(what, "fifo_argument") == 0) g_refusal = Refusal::FifoArgument;
  if (what != nullptr && strcmp(what, "fifo_writer") == 0) g_refusal = Refusal::FifoWriter;
  unsetenv("REFUSAL_SHIM");
  unsetenv("LD_PRELOAD");
  g_mkfifo = reinterpret_cast<MkfifoCall>(dlsym(RTLD_NEXT, "mkfifo"));
  g_execve = reinterpret_cast<ExecveCall>(dlsym(RTLD_NEXT, "execve"));
  g_open = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, "open"));
  g_open64 = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, "open64"));
}

bool is_fifo(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool names_fifo(char* const argv[]) {
  for (char* const* a = argv; *a != nullptr; ++a) {
    if (is_fifo(*a)) return true;
  }
  return false;
}

// open or open64: refused for a FIFO opened for writing under "fifo_writer".
int open_file(OpenCall real, const char* path, int flags, va_list args) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
  if (g_refusal == Refusal::FifoWriter && (flags & O_ACCMODE) != O_RDONLY && is_fifo(path)) {
    errno = EACCES;
    return -1;
  }
  return real(path, flags, mode);
}

}  // namespace

extern "C" int mkfifo(const char* path, mode_t mode) {
  if (g_refusal == Refusal::Mkfifo) {
    errno = EPERM;
    return -1;
  }
  return g_mkfifo(path, mode);
}

extern "C" int execve(const char* path, char* const argv[], char* const envp[]) {
  if (g_refusal == Refusal::FifoArgument && names_fifo(argv)) {
    errno = EACCES;
    return -1;
  }
  return g_execve(path, argv, envp);
}

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_file(g_open, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_file(g_open64, path, flags, args);
  va_end(args);
  return fd;
}
