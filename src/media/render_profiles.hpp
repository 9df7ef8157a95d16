#pragma once
// Render performance profiles: how many threads ffmpeg encoders, filter
// graphs and the frame interpolator may use. A run's profile is decoded once,
// where its request is read (the action handlers of src/main/), to its row of
// the table below, and travels as a RenderSettings value to every helper
// below; nothing here reads the process environment or compares names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::media {

// The profiles, in the order of the table.
enum class RenderProfile { Compatible, Balanced, Fast };

struct RenderProfileRow {
  RenderProfile profile;
  std::string_view name;
  std::string_view preset;        // x264 "-preset"
  std::int64_t thread_cap;        // most threads of one encoder or filter graph
  std::string_view rife_workers;  // interpolator worker triple "a:b:c"
};

// The profile table, one row per RenderProfile in its order; "balanced" is
// the default and the fallback for every unknown name.
inline constexpr std::array<RenderProfileRow, 3> RENDER_PERFORMANCE_PROFILES{{
    {RenderProfile::Compatible, "compatible", "veryfast", 2, "1:1:1"},
    {RenderProfile::Balanced, "balanced", "fast", 6, "1:2:2"},
    {RenderProfile::Fast, "fast", "veryfast", 12, "2:2:2"},
}};

// The variable's name: the actions read it before they render, and the merge
// sets it for its own duration.
inline constexpr std::string_view RENDER_PROFILE_ENV = "TVL_RENDER_PERFORMANCE_PROFILE";

// The profile one run renders under, handed to every encoder-argument and
// filter-thread helper.
struct RenderSettings {
  RenderProfile profile = RenderProfile::Balanced;
  // The profile's row of RENDER_PERFORMANCE_PROFILES.
  const RenderProfileRow& row() const { return RENDER_PERFORMANCE_PROFILES[static_cast<std::size_t>(profile)]; }
  bool operator==(const RenderSettings&) const = default;
};

// A fresh record per call; callers own their copy.
struct RenderPerformanceConfig {
  std::string name;
  std::string preset;
  std::int64_t threads = 1;  // max(1, min(processor count, thread_cap))
  std::string rife_workers;
  bool operator==(const RenderPerformanceConfig&) const = default;
};

// The profile's record; the processor count is asked for on every call.
RenderPerformanceConfig render_performance_config(const RenderSettings& render);

// "-c:v", "libx264", "-preset", P, "-crf", crf, "-threads", T.
std::vector<std::string> render_video_encoder_args(const RenderSettings& render, std::string_view crf = "18");

// "-filter_threads", T, "-filter_complex_threads", T.
std::vector<std::string> render_filter_thread_args(const RenderSettings& render);

// True when one element is exactly a filter marker ("-vf", "-filter_complex",
// "-filter_complex_script", "-/filter_complex"); letter case counts.
bool has_filter_marker(const std::vector<std::string>& arguments);

// A copy of `arguments`; with a filter marker, the filter-thread caps of
// `render` are put in front of everything.
std::vector<std::string> arguments_with_filter_thread_cap(const RenderSettings& render,
                                                          const std::vector<std::string>& arguments);

// Logical processors as the system reports them; 1 when unknown.
std::int64_t processor_count();
// max(1, min(processors, thread_cap)); a processor count below 1 counts as 1.
std::int64_t profile_threads(std::int64_t thread_cap, std::int64_t processors);

}  // namespace tvl::media
