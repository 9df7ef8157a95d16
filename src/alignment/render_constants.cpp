/*
 * Keeps one process-wide pair of tool paths, looked up on first use. Every public function passes
 * through the once-guarded setup before touching the shared state, so a getter can be the first
 * call.
 */
#include "alignment/render_constants.hpp"

#include <mutex>
#include <utility>

#include "ffmpeg_utils.hpp"

namespace tvl::alignment {
namespace {

struct State {
  std::string ffmpeg;
  std::string ffprobe;
};

State& state() {
  static State s;
  return s;
}

std::once_flag& setup_flag() {
  static std::once_flag flag;
  return flag;
}

void do_setup() {
  State& s = state();
  s.ffmpeg = get_ffmpeg_exe();
  s.ffprobe = get_ffprobe_exe();
}

}  // namespace

void setup_alignment() { std::call_once(setup_flag(), do_setup); }

const std::string& ffmpeg_exe() {
  setup_alignment();
  return state().ffmpeg;
}

const std::string& ffprobe_exe() {
  setup_alignment();
  return state().ffprobe;
}

// Setup runs first here too; otherwise the next getter would trigger it and overwrite these paths.
void set_tool_paths(std::string ffmpeg, std::string ffprobe) {
  setup_alignment();
  state().ffmpeg = std::move(ffmpeg);
  state().ffprobe = std::move(ffprobe);
}

}  // namespace tvl::alignment
