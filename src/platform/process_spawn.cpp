// Starting and reaping children (fork and execve, never a shell): each in a
// process group of its own, ending with us; execvp's search of PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/cleanup.hpp"
#include "platform/errors.hpp"
#include "platform/process.hpp"
#include "platform/process_detail.hpp"

extern char** environ;

namespace tvl::proc {
namespace detail {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}


}  // namespace detail

namespace {

using detail::Fd;
using detail::FileActions;
using detail::throw_errno;

// The environment for the child: ours with `env` added or replaced.
std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& kv : env) {
      if (kv.first == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& kv : env) out.push_back(kv.first + "=" + kv.second);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The child tells the parent why it could not start, then ends.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// In the child after fork: only async-signal-safe calls. Reports the errno
// of a failed step or exec on `report_fd` and ends.
[[noreturn]] void run_child(const FileActions& actions, const std::vector<char*>& candidates, char* const* argv,
                            char* const* envp, int report_fd, pid_t parent) {
  auto fail = [report_fd](int err) { child_fail(report_fd, err); };
  // Its own process group (the termination handlers kill it as a whole),
  // and it dies with us, also when we are killed outright.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  // Default signal handling and an empty mask, whatever ours are.
  for (int sig : {SIGPIPE, SIGXFSZ, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  for (const auto& step : actions.steps) {
    if (step.kind == FileActions::Step::OpenNull) {
      const int fd = ::open("/dev/null", step.flags);
      if (fd < 0) fail(errno);
      if (fd != step.target) {
        if (::dup2(fd, step.target) < 0) fail(errno);
        ::close(fd);
      }
    } else if (step.fd == step.target) {
      if (::fcntl(step.fd, F_SETFD, 0) < 0) fail(errno);
    } else if (::dup2(step.fd, step.target) < 0) {
      fail(errno);
    }
  }
  if (actions.dir && ::chdir(actions.dir->c_str()) != 0) fail(errno);
  // execvp's search: EACCES is remembered and the search goes on; a missing
  // entry goes on; any other error ends it.
  int err = ENOENT;
  bool denied = false;
  for (char* file : candidates) {
    ::execve(file, argv, envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      fail(err);
    }
  }
  child_fail(report_fd, denied ? EACCES : err);
}

// An argument, variable or folder holding a NUL is refused as Python refuses
// it: execve would take only the text before the NUL.
void refuse_embedded_nul(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::optional<std::string>& dir) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool found = std::any_of(argv.begin(), argv.end(), has_nul) || (dir && has_nul(*dir));
  for (const auto& [name, value] : env) found = found || has_nul(name) || has_nul(value);
  if (found) throw ValueError("embedded null byte");
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Reaps a child that has ended: its group leaves the termination registry
// first, while its pid cannot be reused yet.
int reap(pid_t pid) {
  cleanup::unregister_child_group(pid);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

namespace detail {

pid_t spawn(const std::vector<std::string>& argv, FileActions& actions,
            const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) throw_errno(EINVAL, "cannot start a child without a program");
  refuse_embedded_nul(argv, env, actions.dir);
  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<char*> cargs = c_strings(args);
  std::vector<std::string> envs;
  std::vector<char*> cenv;
  char** envp = environ;
  if (!env.empty()) {
    envs = build_env(env);
    cenv = c_strings(envs);
    envp = cenv.data();
  }
  std::vector<std::string> candidates = exec_candidates(args[0]);
  std::vector<char*> ccandidates;
  for (auto& c : candidates) ccandidates.push_back(c.data());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  const pid_t parent = ::getpid();
  // No handler of ours may run in the child before it has reset them: every
  // signal stays blocked across the fork (the child unblocks them itself).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(actions, ccandidates, cargs.data(), envp, report_write.get(), parent);
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw_errno(fork_err, "cannot start " + argv[0]);
  ::setpgid(pid, pid);  // also here, so the group exists before we go on
  cleanup::register_child_group(pid);
  report_write.reset();
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup::unregister_child_group(pid);
    throw_errno(child_err, "cannot start " + argv[0]);
  }
  return pid;
}

// Blocking wait; returns the decoded exit status.
int wait_child(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return reap(pid);
}

// Non-blocking wait: the decoded status once the child has ended.
std::optional<int> try_wait_child(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::nullopt;
      return reap(pid);
    }
    if (errno == EINTR) continue;
    return reap(pid);
  }
}

// Writes to a pipe without letting SIGPIPE end our process; returns the

}  // namespace detail

std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env ? path_env : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}


}  // namespace tvl::proc
