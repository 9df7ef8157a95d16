/*
 * Judges an interpolated clip against its source and throws when size, tags or picture content do
 * not fit. assert_rife_visual_contract settles frame count, size and colour before it starts the
 * full decode. The scan is driven by the output stream: run_scan takes one output record at a
 * time, pulls source records just as far as that frame's neighbours require, and tests the frame
 * against the extremes of those neighbours. Running totals collected on the way become the means
 * in the printed line.
 */
#include "interpolation/visual_contract.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include "interpolation/rife_errors.hpp"
#include "interpolation/stream_probes.hpp"
#include "media/media_probe.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::interpolation {
namespace {

void add(MetricMeans& totals, const FrameMetrics& m) {
  totals.mean_luma += m.mean_luma;
  totals.luma_std += m.luma_std;
  totals.chroma += m.chroma;
}

// run_scan passes positive counts: a stream expecting no frames throws on its first next(), before
// this is reached.
MetricMeans divided(const MetricMeans& totals, std::int64_t count) {
  const double n = static_cast<double>(count);
  return MetricMeans{totals.mean_luma / n, totals.luma_std / n, totals.chroma / n};
}

std::string pair_text(const std::pair<std::int64_t, std::int64_t>& p) {
  return "(" + std::to_string(p.first) + ", " + std::to_string(p.second) + ")";
}

// Pulls every record of both streams that the scan needs; closing both on
// every way out is left to the streams' owner.
ScanResult run_scan(VisualMetricsStream& source_stream, VisualMetricsStream& output_stream, std::int64_t source_frames,
                    std::int64_t target_frames) {
  // left_index never falls as the output advances, so records below it can be dropped; after each
  // round the left and right neighbours are all that remain.
  std::map<std::int64_t, FrameMetrics> source_cache;
  std::int64_t next_source_index = 0;
  MetricMeans source_totals, output_totals;
  std::vector<FrameMetrics> references;
  while (const std::optional<FrameMetrics> output_frame = output_stream.next()) {
    const std::int64_t output_index = output_frame->index;
    const auto [left_index, right_index] = rife_neighbour_indexes(output_index, source_frames, target_frames);
    // With 3 source and 5 output frames, output 0 has neighbours 0 and 1 and pulls two records,
    // output 1 pulls none, and output 2 has neighbours 1 and 2 and pulls the third.
    while (next_source_index <= right_index) {
      const std::optional<FrameMetrics> record = source_stream.next();
      if (!record) {
        throw RuntimeError("RIFE 全帧视觉核验源视频提前结束于 " + std::to_string(next_source_index) + " 帧");
      }
      source_cache[record->index] = *record;
      add(source_totals, *record);
      ++next_source_index;
    }
    references.clear();
    references.push_back(source_cache.at(left_index));
    // The two indexes are equal at the last output frame and when either clip has a single frame;
    // one reference is then enough.
    if (right_index != left_index) references.push_back(source_cache.at(right_index));
    add(output_totals, *output_frame);
    if (const auto failure = rife_visual_check_failure(reference_figures(references), *output_frame)) {
      throw RifeVisualCorruptionError(*failure + std::to_string(output_index));
    }
    // left_index itself is kept, because the next output frame may have the same left neighbour.
    source_cache.erase(source_cache.begin(), source_cache.lower_bound(left_index));
  }
  // With one output frame just source frame 0 has been pulled, and the means need the rest. The
  // final call, which returns none, is also where the stream checks its decoder's exit code, so
  // this loop matters even when all records were read.
  while (const std::optional<FrameMetrics> record = source_stream.next()) {
    add(source_totals, *record);
    ++next_source_index;
  }
  if (next_source_index != source_frames) {
    throw RuntimeError("RIFE 全帧视觉核验源帧不完整: " + std::to_string(next_source_index) + "/" +
                       std::to_string(source_frames));
  }
  return ScanResult{divided(source_totals, source_frames), divided(output_totals, target_frames), target_frames};
}

}  // namespace

// Spreads the output evenly over the source so that first meets first and last meets last. With 3
// source and 5 output frames, output 3 lies at 6/4 and gets 1 and 2; output 4 lies at 8/4 and gets
// 2 twice, as the minimum holds the right index inside the clip.
std::pair<std::int64_t, std::int64_t> rife_neighbour_indexes(std::int64_t output_index, std::int64_t source_frames,
                                                             std::int64_t target_frames) {
  // Also keeps the denominator below from being zero when there is one output frame.
  if (target_frames <= 1 || source_frames <= 1) return {0, 0};
  const std::int64_t numerator = output_index * (source_frames - 1);
  const std::int64_t denominator = target_frames - 1;
  // Floor division (the index is never negative in practice; keep the floor anyway).
  std::int64_t left = numerator / denominator;
  // C++ division truncates toward zero, so -1/4 gives 0; the remainder and the differing signs
  // lower it to -1.
  if ((numerator % denominator != 0) && ((numerator < 0) != (denominator < 0))) --left;
  return {left, std::min(source_frames - 1, left + 1)};
}

// The list must not be empty, since front() is read unchecked; run_scan puts in at least the left
// neighbour.
ReferenceFigures reference_figures(const std::vector<FrameMetrics>& references) {
  ReferenceFigures f{references.front().chroma, references.front().luma_std, references.front().mean_luma,
                     references.front().mean_luma};
  for (const FrameMetrics& r : references) {
    f.min_chroma = std::min(f.min_chroma, r.chroma);
    f.min_detail = std::min(f.min_detail, r.luma_std);
    f.min_luma = std::min(f.min_luma, r.mean_luma);
    f.max_luma = std::max(f.max_luma, r.mean_luma);
  }
  return f;
}

// The order picks the message: a black or white frame usually meets the flat-picture test too, so
// the specific tests come first. Using the minimum or maximum of the references means that both
// must be sound; a fade with one dark neighbour is not reported as black.
std::optional<std::string> rife_visual_check_failure(const ReferenceFigures& refs, const FrameMetrics& output) {
  if (refs.min_luma >= 16.0 && output.mean_luma <= 3.0 && output.luma_std <= 2.0) {
    return "RIFE 插值帧异常黑屏: frame=";
  }
  if (refs.max_luma <= 239.0 && output.mean_luma >= 252.0 && output.luma_std <= 2.0) {
    return "RIFE 插值帧异常白屏: frame=";
  }
  // The relative limit rules for weaker colour: references at 20 need an output below 5. From 32
  // upward a quarter is at least 8, and the fixed bound decides.
  if (refs.min_chroma >= 8.0 && output.chroma <= 8.0 && output.chroma < refs.min_chroma * 0.25) {
    return "RIFE 插值帧异常灰度化: frame=";
  }
  // References at 10 need an output below 1.5; above about 13.3 the fixed bound of 2.0 is the
  // tighter one.
  if (refs.min_detail >= 8.0 && output.luma_std <= 2.0 && output.luma_std < refs.min_detail * 0.15) {
    return "RIFE 插值帧退化为纯色画面: frame=";
  }
  return std::nullopt;
}

ScanResult scan_rife_visual_contract_full(const media::RenderSettings& render, const std::string& source_path,
                                          const std::string& output_path, std::int64_t source_frames,
                                          std::int64_t target_frames) {
  VisualMetricsStream source_stream(render, source_path, source_frames);
  VisualMetricsStream output_stream(render, output_path, target_frames);
  // The decoders start at the first next(), inside this block, so a failed start also closes both
  // streams.
  try {
    ScanResult result = run_scan(source_stream, output_stream, source_frames, target_frames);
    source_stream.close();
    output_stream.close();
    return result;
  } catch (...) {
    source_stream.close();
    output_stream.close();
    throw;
  }
}

void assert_rife_visual_contract(const media::RenderSettings& render, const std::string& source_path,
                                 const std::string& output_path, std::int64_t source_frames, std::int64_t target_frames,
                                 std::int64_t fps) {
  media::assert_exact_video_contract(output_path, target_frames, fps);
  const auto source_geometry = probe_video_geometry(source_path);
  const auto output_geometry = probe_video_geometry(output_path);
  // The zero tests matter because two unreadable sizes would compare equal; testing the source is
  // enough, as a zero in the output alone makes the pairs differ.
  if (source_geometry.first == 0 || source_geometry.second == 0 || source_geometry != output_geometry) {
    throw RifeVisualCorruptionError("RIFE 输出尺寸不一致: source=" + pair_text(source_geometry) +
                                    ", output=" + pair_text(output_geometry));
  }
  const ColorRecord output_color = assert_bt709_color_contract(output_path);
  ScanResult scan;
  try {
    scan = scan_rife_visual_contract_full(render, source_path, output_path, source_frames, target_frames);
  } catch (const RifeVisualCorruptionError&) {
    throw;
  } catch (const RuntimeError& e) {
    // Reuses the text and keeps the original nested, so a decoding failure reaches callers as the
    // same type as a failed check.
    std::throw_with_nested(RifeVisualCorruptionError(e.what()));
  }
  runtime::print_line("[RIFE] 全帧视觉核验 " + std::to_string(scan.frames) + " 帧: chroma " +
             num::format_fixed(scan.source.chroma, 2) + "->" + num::format_fixed(scan.output.chroma, 2) + ", detail " +
             num::format_fixed(scan.source.luma_std, 2) + "->" + num::format_fixed(scan.output.luma_std, 2) +
             ", color=" + output_color.pix_fmt + "/" + output_color.range + "/" + output_color.space + "/" +
             output_color.transfer + "/" + output_color.primaries);
}

}  // namespace tvl::interpolation
