/*
 * Turns a render profile into the preset and thread arguments that ffmpeg gets. The profile's
 * table row supplies the thread cap, the online processor count limits it further, and the
 * argument builders take the resulting number from render_performance_config. No state is kept, so
 * a changed processor count shows in the next call.
 */
#include "media/render_profiles.hpp"

#include <unistd.h>

#include <algorithm>

namespace tvl::media {

// RenderSettings::row() indexes the table by enum value without looking at the row's profile, so a
// reordered row would silently give another profile's settings; this stops the build instead.
static_assert(RENDER_PERFORMANCE_PROFILES[static_cast<std::size_t>(RenderProfile::Compatible)].profile ==
                      RenderProfile::Compatible &&
                  RENDER_PERFORMANCE_PROFILES[static_cast<std::size_t>(RenderProfile::Balanced)].profile ==
                      RenderProfile::Balanced &&
                  RENDER_PERFORMANCE_PROFILES[static_cast<std::size_t>(RenderProfile::Fast)].profile ==
                      RenderProfile::Fast,
              "the profile table holds one row per profile, in the enum's order");

std::int64_t processor_count() {
  // sysconf returns -1 when it cannot tell the count.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::int64_t>(n) : 1;
}

// With a cap of 6, 4 processors give 4 threads and 16 give 6. The outer max keeps a cap below 1
// from giving 0, which ffmpeg takes as automatic.
std::int64_t profile_threads(std::int64_t thread_cap, std::int64_t processors) {
  if (processors < 1) processors = 1;
  return std::max<std::int64_t>(1, std::min(processors, thread_cap));
}

RenderPerformanceConfig render_performance_config(const RenderSettings& render) {
  const RenderProfileRow& row = render.row();
  return RenderPerformanceConfig{std::string(row.name), std::string(row.preset),
                                 profile_threads(row.thread_cap, processor_count()), std::string(row.rife_workers)};
}

std::vector<std::string> render_video_encoder_args(const RenderSettings& render, std::string_view crf) {
  const RenderPerformanceConfig config = render_performance_config(render);
  return {"-c:v", "libx264", "-preset", config.preset, "-crf", std::string(crf),
          "-threads", std::to_string(config.threads)};
}

std::vector<std::string> render_filter_thread_args(const RenderSettings& render) {
  const std::string threads = std::to_string(render_performance_config(render).threads);
  return {"-filter_threads", threads, "-filter_complex_threads", threads};
}

// Whole elements are compared, so marker text inside a longer argument does not count.
bool has_filter_marker(const std::vector<std::string>& arguments) {
  static constexpr std::string_view kMarkers[] = {"-vf", "-filter_complex", "-filter_complex_script",
                                                  "-/filter_complex"};
  return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
    return std::find(std::begin(kMarkers), std::end(kMarkers), a) != std::end(kMarkers);
  });
}

std::vector<std::string> arguments_with_filter_thread_cap(const RenderSettings& render,
                                                          const std::vector<std::string>& arguments) {
  if (!has_filter_marker(arguments)) return arguments;
  std::vector<std::string> out = render_filter_thread_args(render);
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}

}  // namespace tvl::media
