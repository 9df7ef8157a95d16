#pragma once
// Shared set-up of the render benchmarks: tool runs that must succeed, wall
// and CPU time of a step (this process and the children it waited for), the
// generated source clip and the plain libx264 encode every render is
// measured against (preset, CRF 18, threads of the render profile in force).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "main/render_settings.hpp"
#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "platform/process.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::bench {

// The render profile in force: TVL_RENDER_PERFORMANCE_PROFILE, else "balanced".
inline media::RenderSettings profile_in_force() { return main::render_settings_of_action(); }

// Runs a tool with its output discarded; a failure ends the benchmark.
inline void run_or_abort(const std::vector<std::string>& argv) {
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Discard;
  options.stderr_mode = proc::Output::Discard;
  if (media::run_tool(argv, options).exit_code != 0) std::abort();
}

template <typename Body>
double seconds_of(Body body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Wall and CPU seconds (user and system, of this process and of the
// children it waited for) of one step.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

inline double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

template <typename Body>
Cost cost_of(Body body) {
  const double cpu0 = cpu_seconds();
  const double wall = seconds_of(body);
  return {wall, cpu_seconds() - cpu0};
}

// Every run of one step (several with --benchmark_repetitions=N); the
// median wall and the median CPU time are taken each on its own.
struct Costs {
  std::vector<Cost> runs;
  void add(const Cost& c) { runs.push_back(c); }
  bool empty() const { return runs.empty(); }
  Cost median() const {
    auto middle = [this](double Cost::*field) {
      std::vector<double> values;
      for (const Cost& c : runs) values.push_back(c.*field);
      std::sort(values.begin(), values.end());
      if (values.empty()) return 0.0;
      const std::size_t n = values.size();
      return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    return {middle(&Cost::wall), middle(&Cost::cpu)};
  }
};

// A `seconds` long 30 fps test picture (1280x720 unless told) with a 440 Hz tone.
inline void make_source_clip(const std::string& path, int seconds, const std::string& size = "1280x720") {
  const std::string d = std::to_string(seconds);
  run_or_abort({tvl::runtime::ffmpeg_exe(), "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30:duration=" + d,
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + d, "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path});
}

// One plain encode of `video` into `output` at the renderers' settings.
inline void plain_encode(const std::string& video, const std::string& output) {
  std::vector<std::string> argv = media::tool_command(media::Tool::Ffmpeg, {"-nostdin", "-y"});
  const media::RenderSettings render = profile_in_force();
  for (const auto& a : media::render_filter_thread_args(render)) argv.push_back(a);
  argv.insert(argv.end(), {"-i", video});
  for (const auto& a : media::render_video_encoder_args(render, "18")) argv.push_back(a);
  argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", output});
  run_or_abort(argv);
}

}  // namespace tvl::bench
