// Platform paths shared by the CLI, daemon, and media helpers.
#include "runtime/runtime_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tvl::runtime {
namespace {

// The distribution flag of this executable; the packaged executable sets it
// before anything else runs.
std::atomic<bool> g_distribution_build{false};

std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? text::strip(v) : std::string();
}

std::string home_dir() {
  if (const char* home = std::getenv("HOME")) return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return "";
}

}  // namespace

std::string runtime_root() {
  std::string value = env_trimmed("TVL_RUNTIME_DIR");
  if (!value.empty()) return value;
  std::string p = paths::join(home_dir(), "Library");
  p = paths::join(p, "Application Support");
  return paths::join(p, "Tovalo");
}

std::string runtime_directory(std::string_view kind) {
  const char* var = nullptr;
  if (kind == "logs") {
    var = "TVL_LOG_DIR";
  } else if (kind == ".cache") {
    var = "TVL_CACHE_DIR";
  } else if (kind == "output") {
    var = "TVL_OUTPUT_DIR";
  } else {
    throw ValueError("Unknown runtime directory kind: " + std::string(kind));
  }
  std::string value = env_trimmed(var);
  if (!value.empty()) return value;
  return paths::join(runtime_root(), kind);
}

// No application packager on this platform leaves a marker on the program, so
// only the build's own flag counts.
bool is_packaged(bool compiled) { return compiled; }

bool is_production() { return is_packaged(g_distribution_build.load()); }

void set_production_build(bool production) { g_distribution_build.store(production); }

}  // namespace tvl::runtime
