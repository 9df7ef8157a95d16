#pragma once
// The sampled visual signature of a video: an evenly spread sample of its
// frames (adjacent pairs over the whole video) decoded in one ffmpeg run as
// 48 x 48 rgb24 thumbnails, with the figures of every sampled frame and
// their means. It stands beside the render path; nothing compares two
// signatures.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interpolation/visual_metrics.hpp"

namespace tvl::interpolation {

inline constexpr std::int64_t RIFE_VISUAL_SAMPLE_SIZE = 48;
inline constexpr std::int64_t RIFE_VISUAL_MAX_SAMPLES = 65;

struct VisualSignature {
  std::int64_t samples = 0;
  double mean_luma = 0.0;
  double luma_std = 0.0;
  double chroma = 0.0;
  std::vector<FrameMetrics> frames;  // ascending index
};

// Distinct ascending frame positions: every frame when there are at most
// `max_samples`, else pairs (anchor, anchor + 1) around evenly spread anchors.
std::vector<std::int64_t> distributed_frame_indexes(std::int64_t frame_count,
                                                    std::int64_t max_samples = RIFE_VISUAL_MAX_SAMPLES);

// The sample selection filter graph for `indexes`.
std::string signature_filter_graph(const std::vector<std::int64_t>& indexes);

// RuntimeError "RIFE 视觉核验缺少有效帧数", "RIFE 视觉核验没有可采样帧",
// "RIFE 输出无法解码核验:\n" + tail, or "RIFE 视觉核验帧不完整: ..."; an OS
// error when ffmpeg cannot start. A given index list is filtered to the
// video (0 <= i < frame_count), deduplicated and sorted. The sampling graph
// runs on the filter threads of the `render` profile.
VisualSignature sample_video_visual_signature(const media::RenderSettings& render, const std::string& video_path,
                                              std::int64_t frame_count,
                                              std::int64_t max_samples = RIFE_VISUAL_MAX_SAMPLES,
                                              const std::optional<std::vector<std::int64_t>>& indexes = std::nullopt);

}  // namespace tvl::interpolation
