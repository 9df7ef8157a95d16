// Which ffmpeg / ffprobe executables to start: the copies in the program's own
// ffmpeg folder when they are there, else the bare names (looked up on PATH
// when the child is started).
#include "runtime/tool_paths.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/errors.hpp"
#include "platform/paths.hpp"

namespace tvl::runtime {
namespace {

std::mutex g_mutex;
std::string g_backend_dir;  // empty until fixed or first asked for
std::once_flag g_fix_flag;
std::optional<std::pair<std::string, std::string>> g_fixed;  // ffmpeg, ffprobe

std::string entry_or(const std::string& name, const char* bare) {
  std::string p = paths::join(paths::join(paths::join(backend_dir(), "ffmpeg"), "bin"), name);
  return paths::exists(p) ? p : std::string(bare);
}

}  // namespace

std::string backend_dir() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_backend_dir.empty()) {
    try {
      g_backend_dir = paths::executable_dir();
    } catch (const std::exception&) {
      g_backend_dir = paths::realpath(".");
    }
  }
  return g_backend_dir;
}

void set_backend_dir(const std::string& dir) {
  std::string resolved = paths::realpath(paths::abspath(dir));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_backend_dir = resolved;
}

std::string get_ffmpeg_exe() { return entry_or("ffmpeg", "ffmpeg"); }

std::string get_ffprobe_exe() { return entry_or("ffprobe", "ffprobe"); }

void fix_tool_paths() {
  std::call_once(g_fix_flag, [] {
    std::string ffmpeg = get_ffmpeg_exe();
    std::string ffprobe = get_ffprobe_exe();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_fixed) g_fixed.emplace(std::move(ffmpeg), std::move(ffprobe));
  });
}

std::string ffmpeg_exe() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fixed) return g_fixed->first;
  }
  return get_ffmpeg_exe();
}

std::string ffprobe_exe() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fixed) return g_fixed->second;
  }
  return get_ffprobe_exe();
}

void set_tool_paths(std::string ffmpeg, std::string ffprobe) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fixed.emplace(std::move(ffmpeg), std::move(ffprobe));
}

}  // namespace tvl::runtime
