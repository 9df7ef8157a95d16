#pragma once
// The full-scan visual contract of an interpolated clip: exact frame count
// and rate, the source's picture size, BT.709 tags, and no output frame that
// collapsed to black, white, gray or a flat picture while its two nearest
// source frames did not. Both videos are decoded once, side by side, through
// two visual metrics streams pulled as needed; both decoders are stopped when
// the scan leaves, whatever the outcome.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interpolation/visual_metrics.hpp"
#include "media/render_constants.hpp"

namespace tvl::interpolation {

// The two source frames that output frame `output_index` is judged against.
std::pair<std::int64_t, std::int64_t> rife_neighbour_indexes(std::int64_t output_index, std::int64_t source_frames,
                                                             std::int64_t target_frames);

// Figures taken from the references of one output frame.
struct ReferenceFigures {
  double min_chroma = 0.0;
  double min_detail = 0.0;
  double min_luma = 0.0;
  double max_luma = 0.0;
};
ReferenceFigures reference_figures(const std::vector<FrameMetrics>& references);

// The message (without the frame index) of the first visual check that
// holds for `output` against `refs`, or none when the frame passes.
std::optional<std::string> rife_visual_check_failure(const ReferenceFigures& refs, const FrameMetrics& output);

struct MetricMeans {
  double mean_luma = 0.0;
  double luma_std = 0.0;
  double chroma = 0.0;
};

struct ScanResult {
  MetricMeans source;
  MetricMeans output;
  std::int64_t frames = 0;
};

// Compares every output frame with its neighbours. RifeVisualCorruptionError
// when a check holds; RuntimeError for a short source or a decoding failure;
// an OS error when a decoder cannot start.
ScanResult scan_rife_visual_contract_full(const media::RenderSettings& render, const std::string& source_path,
                                          const std::string& output_path, std::int64_t source_frames,
                                          std::int64_t target_frames);

// The whole contract; prints one "[RIFE] 全帧视觉核验 ..." line when it passes.
// Frame count, rate and colour errors are RuntimeError; size and scan
// failures are RifeVisualCorruptionError.
void assert_rife_visual_contract(const media::RenderSettings& render, const std::string& source_path,
                                 const std::string& output_path, std::int64_t source_frames, std::int64_t target_frames,
                                 std::int64_t fps = media::ADVANCED_OUTPUT_FPS);

}  // namespace tvl::interpolation
