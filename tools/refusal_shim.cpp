// A library preloaded into the back end by tests (LD_PRELOAD) to make the
// operating system refuse one thing, so that a fallback can be run from
// outside. REFUSAL_SHIM names what is refused:
//   "mkfifo"         mkfifo fails with EPERM (a folder that holds no FIFOs);
//   "fifo_argument"  execve fails with EACCES when an argument names a FIFO
//                    (a child that reads a named pipe cannot be started).
// Both variables are removed from the environment when the library loads,
// so the back end's own children run without it.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

enum class Refusal { None, Mkfifo, FifoArgument };
Refusal g_refusal = Refusal::None;
// The real calls, looked up when the library loads (a forked child must not
// take the loader's locks).
using MkfifoCall = int (*)(const char*, mode_t);
using ExecveCall = int (*)(const char*, char* const[], char* const[]);
MkfifoCall g_mkfifo = nullptr;
ExecveCall g_execve = nullptr;

__attribute__((constructor)) void read_refusal() {
  const char* what = getenv("REFUSAL_SHIM");
  if (what != nullptr && strcmp(what, "mkfifo") == 0) g_refusal = Refusal::Mkfifo;
  if (what != nullptr && strcmp(what, "fifo_argument") == 0) g_refusal = Refusal::FifoArgument;
  unsetenv("REFUSAL_SHIM");
  unsetenv("LD_PRELOAD");
  g_mkfifo = reinterpret_cast<MkfifoCall>(dlsym(RTLD_NEXT, "mkfifo"));
  g_execve = reinterpret_cast<ExecveCall>(dlsym(RTLD_NEXT, "execve"));
}

bool names_fifo(char* const argv[]) {
  for (char* const* a = argv; *a != nullptr; ++a) {
    struct stat st;
    if (stat(*a, &st) == 0 && S_ISFIFO(st.st_mode)) return true;
  }
  return false;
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
