/*
 * Picks frame positions, has one ffmpeg run deliver those frames as small raw pictures, and turns
 * the bytes into figures per frame and their averages. The list of positions drives each step: it
 * becomes the select expression, sets the frame limit and the expected byte count, and labels the
 * slices of the output. It has to be ascending and free of duplicates for this to work, and both
 * ways of building it get that from a std::set.
 */
#include "interpolation/visual_signature.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::interpolation {

std::vector<std::int64_t> distributed_frame_indexes(std::int64_t frame_count, std::int64_t max_samples) {
  max_samples = std::max<std::int64_t>(1, max_samples);
  std::vector<std::int64_t> result;
  if (frame_count <= max_samples) {
    for (std::int64_t i = 0; i < frame_count; ++i) result.push_back(i);
    return result;
  }
  // Half the limit, because each anchor brings its successor along. For 101 frames and a limit of
  // 6 there are 3 anchors and a span of 2, so the anchors are 0, 50 and 100 and the result is 0,
  // 1, 50, 51, 100.
  const std::int64_t anchor_count = std::max<std::int64_t>(1, max_samples / 2);
  const double span = static_cast<double>(std::max<std::int64_t>(1, anchor_count - 1));
  std::set<std::int64_t> chosen;
  for (std::int64_t position = 0; position < anchor_count; ++position) {
    const std::int64_t anchor =
        num::py_round_int(static_cast<double>(position) * static_cast<double>(frame_count - 1) / span);
    chosen.insert(anchor);
    // The successor of the last frame is clamped back onto it and the set drops the duplicate, so
    // fewer than max_samples positions may come out.
    chosen.insert(std::min(frame_count - 1, anchor + 1));
  }
  for (std::int64_t index : chosen) {
    // Cuts something when the limit is 1: the single anchor 0 still adds the pair 0 and 1.
    if (static_cast<std::int64_t>(result.size()) == max_samples) break;
    result.push_back(index);
  }
  return result;
}

std::string signature_filter_graph(const std::vector<std::int64_t>& indexes) {
  std::string expression;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (i) expression += "+";
    // The escaped comma separates the arguments of eq instead of ending the filter. The terms add
    // up to non-zero on a wanted frame, so {0, 1} becomes eq(n\,0)+eq(n\,1).
    expression += "eq(n\\," + std::to_string(indexes[i]) + ")";
  }
  const std::string side = std::to_string(RIFE_VISUAL_SAMPLE_SIZE);
  return "select='" + expression + "',scale=" + side + ":" + side + ":flags=area,format=rgb24";
}

VisualSignature sample_video_visual_signature(const media::RenderSettings& render, const std::string& video_path,
                                              std::int64_t frame_count, std::int64_t max_samples,
                                              const std::optional<std::vector<std::int64_t>>& indexes) {
  if (frame_count <= 0) throw RuntimeError("RIFE 视觉核验缺少有效帧数");
  std::vector<std::int64_t> chosen;
  if (!indexes) {
    chosen = distributed_frame_indexes(frame_count, max_samples);
  } else {
    std::set<std::int64_t> kept;
    for (std::int64_t value : *indexes) {
      if (value >= 0 && value < frame_count) kept.insert(value);
    }
    chosen.assign(kept.begin(), kept.end());
  }
  if (chosen.empty()) throw RuntimeError("RIFE 视觉核验没有可采样帧");

  std::vector<std::string> argv = media::tool_command(media::Tool::Ffmpeg, {"-hide_banner", "-nostdin", "-v", "error"});
  const std::vector<std::string> threads = media::render_filter_thread_args(render);
  argv.insert(argv.end(), threads.begin(), threads.end());
  // Passthrough keeps ffmpeg from repeating or dropping frames to even out the timestamps;
  // otherwise the k-th picture would no longer belong to chosen[k]. The frame limit ends the run
  // after the last wanted frame.
  argv.insert(argv.end(), {"-i", paths::abspath(video_path), "-vf", signature_filter_graph(chosen), "-frames:v",
                           std::to_string(chosen.size()), "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                           "rgb24", "pipe:1"});
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Capture;
  options.stderr_mode = proc::Output::Capture;
  const proc::RunResult run = media::run_tool(argv, options);
  if (run.exit_code != 0) {
    throw RuntimeError("RIFE 输出无法解码核验:\n" +
                       text::last_lines_keeping_os_error(text::strip(text::sanitize_utf8(run.stderr_text)), 8));
  }
  const std::size_t frame_bytes = static_cast<std::size_t>(RIFE_VISUAL_SAMPLE_SIZE * RIFE_VISUAL_SAMPLE_SIZE * 3);
  const std::size_t expected_bytes = frame_bytes * chosen.size();
  if (run.stdout_text.size() != expected_bytes) {
    throw RuntimeError("RIFE 视觉核验帧不完整: expected=" + std::to_string(expected_bytes) +
                       " bytes, actual=" + std::to_string(run.stdout_text.size()));
  }
  VisualSignature signature;
  signature.samples = static_cast<std::int64_t>(chosen.size());
  const std::string_view raw(run.stdout_text);
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const FrameMetrics m =
        visual_metrics_from_rgb(raw.substr(k * frame_bytes, frame_bytes), chosen[k], RIFE_VISUAL_SAMPLE_SIZE);
    // Sums for now, divided by the frame count below. luma_std thus ends as the mean of the
    // per-frame deviations, not the deviation over all pixels together.
    signature.mean_luma += m.mean_luma;
    signature.luma_std += m.luma_std;
    signature.chroma += m.chroma;
    signature.frames.push_back(m);
  }
  const double n = static_cast<double>(signature.frames.size());
  signature.mean_luma /= n;
  signature.luma_std /= n;
  signature.chroma /= n;
  return signature;
}

}  // namespace tvl::interpolation
