#pragma once
// Policies of an interpolation run: which execution profiles of the
// interpolator to try and in which order (the one that passed last first),
// which folder receives a run's frame images under a disk budget, and which
// interpolator failures no other profile can cure.
//
// The profile cache lives as long as the process; it is read and written on
// the main thread only, without a lock.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/render_profiles.hpp"

namespace tvl::interpolation {

// One way of running the interpolator; what last passed is remembered per
// executable and render profile.
struct RifeExecutionProfile {
  std::optional<std::string> device;  // none: the interpolator chooses
  std::string workers;
  bool uhd_mode = false;
  std::string label;
  // Same profile: device, workers and mode equal (the label plays no part).
  bool same_as(const RifeExecutionProfile& other) const {
    return device == other.device && workers == other.workers && uhd_mode == other.uhd_mode;
  }
  bool operator==(const RifeExecutionProfile&) const = default;
};

// Process-wide cache: key (lower-cased absolute executable path + "|" +
// render profile name) -> the profile whose output last passed. Main thread only.
std::map<std::string, RifeExecutionProfile>& rife_profile_cache();

struct RifeProfilePlan {
  std::string runtime_key;
  std::vector<RifeExecutionProfile> profiles;  // in trial order, always seven
};

// The runtime key and the profiles to try for `rife_exe` under the `render`
// performance profile: the cached profile first, then automatic GPU,
// automatic GPU in low-memory mode, GPUs 1, 0, 2, 3 in low-memory mode and
// the CPU, each kept only once.
RifeProfilePlan rife_execution_profiles(const media::RenderSettings& render, const std::string& rife_exe);

// Free space of a volume for an unprivileged user; throws std::system_error.
using FreeSpaceQuery = std::function<std::uint64_t(const std::string& path)>;
// Replaces the free-space query (tests); an empty function restores statvfs.
void set_free_space_query(FreeSpaceQuery query);

// The absolute folder below which a run of width x height pixels with
// source + target frames creates its work folder: the system temporary
// folder, else the output's folder, the first whose free space minus its
// reserve holds the estimate (3.15 bytes per pixel and frame). Logs the
// choice; raises RuntimeError for bad input, an estimate over 48 GiB or no
// folder with room. Creates nothing.
std::string select_rife_temp_parent(const std::string& output_path, std::int64_t width, std::int64_t height,
                                    std::int64_t source_frames, std::int64_t target_frames);
// The estimate of the frame images (truncated toward zero).
std::int64_t rife_estimated_temp_bytes(std::int64_t width, std::int64_t height, std::int64_t source_frames,
                                       std::int64_t target_frames);

// Whether an interpolator's output names a condition that another profile
// cannot cure (full disk, refused permission, read-only file system).
bool rife_process_failure_is_fatal(std::string_view message);

}  // namespace tvl::interpolation
