/*
 * Decides how and where an interpolation run is carried out. The plan builder puts a remembered
 * profile ahead of a fixed list and drops repeats; try_profiles stores the winner in the cache
 * later, under the key the plan carries. The folder choice turns frame size and count into a byte
 * estimate and compares it with the free space of two candidate folders. The cache and the
 * replaceable free-space query are function-local statics, so both outlast a single run.
 */
#include "interpolation/execution_profiles.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::interpolation {
namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kBytesPerPixel = 3.15;
constexpr double kReserveShare = 0.1;

// Markers are compared with lower-cased text, so an entry containing a capital letter would never
// match. The list carries English and Chinese wordings of the same kinds of condition.
constexpr std::array<std::string_view, 12> kFatalMarkers{
    "no space left",        "no space on device",    "disk full",  "not enough space",
    "there is not enough space", "permission denied", "access is denied", "read-only file system",
    "read only file system", "磁盘空间不足", "设备上没有空间", "拒绝访问",
};

std::uint64_t statvfs_free_bytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    const int err = errno;
    throw OsError(err, os_error_text(err, path));
  }
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize; widening both first
  // keeps the product in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

FreeSpaceQuery& free_space_query() {
  static FreeSpaceQuery query;
  return query;
}

std::uint64_t free_bytes_of(const std::string& path) {
  const FreeSpaceQuery& query = free_space_query();
  return query ? query(path) : statvfs_free_bytes(path);
}

std::string gib(double bytes, int decimals) { return num::format_fixed(bytes / kGiB, decimals); }

}  // namespace

std::map<std::string, RifeExecutionProfile>& rife_profile_cache() {
  static std::map<std::string, RifeExecutionProfile> cache;
  return cache;
}

RifeProfilePlan rife_execution_profiles(const media::RenderSettings& render, const std::string& rife_exe) {
  const media::RenderPerformanceConfig performance = media::render_performance_config(render);
  const std::string& primary = performance.rife_workers;
  RifeProfilePlan plan;
  // Lower-casing lets spellings that differ in case share one cache entry; the profile name keeps
  // results for different performance settings apart.
  plan.runtime_key = text::lower(paths::abspath(rife_exe)) + "|" + performance.name;
  std::vector<RifeExecutionProfile> candidates;
  auto cached = rife_profile_cache().find(plan.runtime_key);
  if (cached != rife_profile_cache().end()) candidates.push_back(cached->second);
  candidates.push_back({std::nullopt, primary, false, "自动 GPU（" + performance.name + "）"});
  candidates.push_back({std::nullopt, "1:1:1", true, "自动 GPU（低显存/UHD）"});
  candidates.push_back({"1", "1:1:1", true, "GPU 1（低显存/UHD）"});
  candidates.push_back({"0", "1:1:1", true, "GPU 0（低显存/UHD）"});
  candidates.push_back({"2", "1:1:1", true, "GPU 2（低显存/UHD）"});
  candidates.push_back({"3", "1:1:1", true, "GPU 3（低显存/UHD）"});
  candidates.push_back({"-1", primary, false, "CPU RIFE"});
  // The first occurrence wins, so a cached profile moves to the front and its later twin is
  // dropped. If GPU 1 passed last, the order becomes GPU 1, the two automatic profiles, GPU 0, 2,
  // 3, CPU: still seven.
  for (const RifeExecutionProfile& candidate : candidates) {
    bool seen = false;
    for (const RifeExecutionProfile& kept : plan.profiles) seen = seen || kept.same_as(candidate);
    if (!seen) plan.profiles.push_back(candidate);
  }
  return plan;
}

void set_free_space_query(FreeSpaceQuery query) { free_space_query() = std::move(query); }

std::int64_t rife_estimated_temp_bytes(std::int64_t width, std::int64_t height, std::int64_t source_frames,
                                       std::int64_t target_frames) {
  // For 1920x1080 with 100 source and 200 target frames the result is about 1.96 billion bytes,
  // which is logged as 1.82 GB because gib divides by 2^30.
  const double pixels = static_cast<double>(width * height);
  return static_cast<std::int64_t>(pixels * kBytesPerPixel * static_cast<double>(source_frames + target_frames));
}

std::string select_rife_temp_parent(const std::string& output_path, std::int64_t width, std::int64_t height,
                                    std::int64_t source_frames, std::int64_t target_frames) {
  // Rejecting zero and negative values first keeps the estimate above zero; otherwise it would
  // seem to fit on a full volume.
  if (std::min({width, height, source_frames, target_frames}) <= 0) {
    throw RuntimeError("RIFE 临时空间预算参数无效");
  }
  const std::int64_t estimated = rife_estimated_temp_bytes(width, height, source_frames, target_frames);
  if (estimated > media::RIFE_MAX_ESTIMATED_TEMP_BYTES) {
    throw RuntimeError("RIFE 临时帧预计占用 " + gib(static_cast<double>(estimated), 1) + " GB，超过单任务上限 " +
                       gib(static_cast<double>(media::RIFE_MAX_ESTIMATED_TEMP_BYTES), 0) + " GB");
  }
  const std::string candidates[] = {fs::temp_dir(), paths::dirname(paths::abspath(output_path))};
  std::set<std::string> examined;
  std::vector<std::string> failures;
  for (const std::string& candidate : candidates) {
    const std::string path = paths::abspath(candidate);
    // The temporary folder and the output's folder can be the same path, which is then measured
    // once. A folder that does not exist is skipped without an entry in failures.
    if (examined.count(path) != 0 || !paths::is_dir(path)) continue;
    examined.insert(path);
    std::uint64_t free_bytes = 0;
    try {
      free_bytes = free_bytes_of(path);
    } catch (const std::exception& e) {
      failures.push_back(path + ": " + e.what());
      continue;
    }
    // Signed, so that a reserve larger than the free space gives a negative difference, which the
    // clamp turns into zero, instead of a huge unsigned number. With 100 GiB free the tenth is 10
    // GiB, leaving 90 GiB usable unless the fixed minimum reserve is larger.
    const auto free_signed = static_cast<std::int64_t>(free_bytes);
    const std::int64_t reserve = std::max<std::int64_t>(
        media::RIFE_MIN_FREE_RESERVE_BYTES, static_cast<std::int64_t>(static_cast<double>(free_bytes) * kReserveShare));
    const std::int64_t usable = std::max<std::int64_t>(0, free_signed - reserve);
    if (estimated <= usable) {
      runtime::print_line("[RIFE] PNG 临时空间预算 " + gib(static_cast<double>(estimated), 2) + " GB，使用 " + text::one_line(path) + "（可用 " +
                 gib(static_cast<double>(free_bytes), 1) + " GB）。");
      return path;
    }
    failures.push_back(path + ": need=" + gib(static_cast<double>(estimated), 1) +
                       "GB, usable=" + gib(static_cast<double>(usable), 1) + "GB");
  }
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? " | " : "") + failures[i];
  throw RuntimeError("RIFE 临时磁盘空间不足: " + joined);
}

bool rife_process_failure_is_fatal(std::string_view message) {
  const std::string lowered = text::lower(message);
  for (std::string_view marker : kFatalMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tvl::interpolation
