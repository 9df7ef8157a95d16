// Which ffmpeg / ffprobe executables to start: the copies in the program's own
// ffmpeg folder when they are there, else the bare names (looked up on PATH
// when the child is started).
#include "ffmpeg_utils.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/errors.hpp"
#include "platform/paths.hpp"

namespace tvl {
namespace {

std::mutex g_mutex;
std::string g_backend_dir;  // empty until fixed or first asked for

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

}  // namespace tvl
