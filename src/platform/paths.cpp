/*
 * Handles POSIX paths partly as plain text and partly by asking the file system. join, split and
 * normpath work on the text alone; abspath adds the working directory to them, and realpath runs
 * join_real, which resolves links one component at a time, before passing the result to abspath.
 * The exists, is_file and is_dir tests share stat_ok, and executable_dir builds on realpath and
 * dirname.
 */
#include "platform/paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "platform/errors.hpp"

namespace tvl::paths {
namespace {

bool has_nul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

std::string current_dir() {
  std::vector<char> buf(PATH_MAX);
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE only means the buffer is too small. On another error, such as a removed working
    // directory, "." stands in, and abspath("a") then gives the relative "a".
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
}

std::string rstrip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool all_slashes(std::string_view s) { return s.find_first_not_of('/') == std::string_view::npos; }

// os.path.split
std::pair<std::string, std::string> split(std::string_view p) {
  const std::size_t i = p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1;
  std::string head(p.substr(0, i));
  std::string tail(p.substr(i));
  // "/usr/lib" splits into "/usr" and "lib", but a head made only of slashes is the root and is
  // kept, so "//a" gives "//" and "a".
  if (!head.empty() && !all_slashes(head)) head = rstrip_slashes(head);
  return {head, tail};
}

bool is_link(const std::string& p) {
  struct stat st {};
  // A missing component counts as no link, so join_real appends it as a plain name and goes on.
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode);
}

std::optional<std::string> read_link(const std::string& p) {
  std::vector<char> buf(256);
  while (true) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a completely filled buffer may be
    // incomplete and is read again at double size.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Python's posixpath._joinrealpath (strict=False). Returns (path, ok).
std::pair<std::string, bool> join_real(std::string path, std::string_view rest,
                                       std::map<std::string, std::optional<std::string>>& seen) {
  // An absolute path or link target starts again at the root and drops what was resolved so far.
  if (!rest.empty() && rest[0] == '/') {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    std::string_view name;
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      name = rest;
      rest = {};
    } else {
      name = rest.substr(0, slash);
      rest.remove_prefix(slash + 1);
    }
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!path.empty()) {
        auto [head, tail] = split(path);
        path = head;
        // A ".." cannot cancel an earlier unresolved "..", so the one split off is put back along
        // with the new one: ".." followed by ".." becomes "../..".
        if (tail == "..") path = join(join(path, ".."), "..");
      } else {
        path = "..";
      }
      continue;
    }
    std::string newpath = join(path, name);
    if (!is_link(newpath)) {
      path = std::move(newpath);
      continue;
    }
    auto found = seen.find(newpath);
    if (found != seen.end()) {
      // A stored value is a link resolved earlier and can be reused; an empty one is a link still
      // being resolved further up the recursion, which means a loop.
      if (found->second) {
        path = *found->second;
        continue;
      }
      // A loop: the resolved part plus the rest unchanged.
      return {join(newpath, rest), false};
    }
    seen[newpath] = std::nullopt;
    auto target = read_link(newpath);
    if (!target) {
      // Vanished in between: treat as a plain name.
      seen.erase(newpath);
      path = std::move(newpath);
      continue;
    }
    // The target is resolved against `path`, the folder that holds the link, not against the link
    // itself.
    auto [resolved, ok] = join_real(path, *target, seen);
    if (!ok) return {join(resolved, rest), false};
    path = resolved;
    seen[newpath] = path;
  }
  return {path, true};
}

bool stat_ok(std::string_view path, struct stat& st) {
  // c_str() would end at an embedded NUL and stat would then test a different, shorter path.
  if (path.empty() || has_nul(path)) return false;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

}  // namespace

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t initial = 0;
  if (path[0] == '/') {
    initial = 1;
    // Exactly two leading slashes are kept, while three or more become one: "//a" stays "//a" and
    // "///a" gives "/a".
    if (path.size() >= 2 && path[1] == '/' && !(path.size() >= 3 && path[2] == '/')) initial = 2;
  }
  std::vector<std::string_view> comps;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view comp = path.substr(pos, next - pos);
    pos = next + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept only where there is no name to remove in a relative path: "a/../../b" gives
    // "../b". At the root it is dropped, so "/../b" gives "/b".
    if (comp != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(comp);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(initial, '/');
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (i) out.push_back('/');
    out.append(comps[i]);
  }
  return out.empty() ? "." : out;
}

std::string abspath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return normpath(path);
  return normpath(join(current_dir(), path));
}

std::string realpath(std::string_view path) {
  std::map<std::string, std::optional<std::string>> seen;
  auto [p, ok] = join_real(std::string(), path, seen);
  (void)ok;
  // The resolved path may still be relative or empty, and a link loop is not an error here: its
  // partly resolved path is made absolute like any other.
  return abspath(p);
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  // An absolute `b` replaces `a` altogether. An empty `b` still adds the separator, so join("a",
  // "") gives "a/".
  if (!b.empty() && b[0] == '/') {
    out.assign(b);
  } else if (out.empty() || out.back() == '/') {
    out.append(b);
  } else {
    out.push_back('/');
    out.append(b);
  }
  return out;
}

std::string basename(std::string_view path) {
  const std::size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string dirname(std::string_view path) { return split(path).first; }

std::pair<std::string, std::string> splitext(std::string_view p) {
  const std::size_t sep = p.rfind('/');
  const std::size_t dot = p.rfind('.');
  const std::size_t sep_index = sep == std::string_view::npos ? 0 : sep + 1;  // filename start
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    // The dot starts an extension only after some other character in the file name: "a.tar.gz"
    // gives "a.tar" and ".gz", while "..x" has none.
    for (std::size_t i = sep_index; i < dot; ++i) {
      if (p[i] != '.') return {std::string(p.substr(0, dot)), std::string(p.substr(dot))};
    }
  }
  return {std::string(p), std::string()};
}

std::string expanduser(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  std::size_t i = path.find('/', 1);
  if (i == std::string_view::npos) i = path.size();
  std::string home;
  // Here `i` is the end of the "~" part: 1 means the current user, more means a named one as in
  // "~name/x". A user without a password entry leaves the path unchanged.
  if (i == 1) {
    const char* env = std::getenv("HOME");
    if (env != nullptr) {
      home = env;
    } else {
      struct passwd* pw = ::getpwuid(::getuid());
      if (pw == nullptr || pw->pw_dir == nullptr) return std::string(path);
      home = pw->pw_dir;
    }
  } else {
    std::string name(path.substr(1, i - 1));
    struct passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr || pw->pw_dir == nullptr) return std::string(path);
    home = pw->pw_dir;
  }
  // With a home of "/", stripping makes "~/x" give "/x" rather than "//x"; a bare "~" then comes
  // out empty and is returned as "/".
  home = rstrip_slashes(home);
  std::string out = home + std::string(path.substr(i));
  return out.empty() ? "/" : out;
}

bool exists(std::string_view path) {
  struct stat st {};
  return stat_ok(path, st);
}

bool is_file(std::string_view path) {
  struct stat st {};
  return stat_ok(path, st) && S_ISREG(st.st_mode);
}

bool is_dir(std::string_view path) {
  struct stat st {};
  return stat_ok(path, st) && S_ISDIR(st.st_mode);
}

std::string executable_dir() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size == 0 || ::_NSGetExecutablePath(buf.data(), &size) != 0)
    throw RuntimeError("Cannot locate the running executable");
  // The size asked for includes the terminating NUL, which must not stay in the path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
#else
  char raw[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", raw, sizeof raw - 1);
  if (n <= 0) throw RuntimeError("Cannot locate the running executable");
  // readlink writes no terminating NUL, so the length has to come from `n`.
  std::string buf(raw, static_cast<std::size_t>(n));
#endif
  // Links are resolved before the last component is cut, so an executable started through a link
  // gives the folder of the real file.
  return dirname(realpath(buf));
}

}  // namespace tvl::paths
