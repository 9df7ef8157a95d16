/*
 * Turns a timeline plan into a JSON object that describes it in frames, samples and seconds. The
 * preview entry point checks the strategy, has the cues prepared in a temporary workspace,
 * serializes the resulting plan and then closes the workspace. Serialization reads nothing but the
 * plan, so it needs none of the prepared audio files.
 */
#include "alignment/timeline_preview.hpp"

#include <cstdint>

#include "alignment/timeline_preparation.hpp"
#include "platform/errors.hpp"
#include "runtime/render_workspace.hpp"

namespace tvl::alignment {
namespace {

// Both operands become double before dividing, so 45 frames at 30 fps give 1.5 where integer
// division would give 1. The denominator is not checked and must be nonzero.
double quotient(std::int64_t numerator, std::int64_t denominator) {
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

// A chunk without a cue gets an explicit null, so the cue_index key is present in every chunk.
Json cue_index_json(const std::optional<std::int64_t>& index) {
  if (!index) return Json(nullptr);
  return Json(*index);
}

}  // namespace

namespace detail {

Json serialize_timeline_plan(const timeline::TimelinePlan& plan) {
  const std::int64_t fps = plan.fps();
  const std::int64_t rate = plan.sample_rate();
  // The plan is asked for per-cue values here, and the totals are summed from them: cues borrowing
  // 3, 0 and 2 frames report 5.
  std::int64_t borrowed = 0;
  std::int64_t stretched = 0;
  for (const timeline::PlannedCue& cue : plan.cues()) {
    borrowed += cue.leading_borrow_frames();
    stretched += cue.stretch_frames();
  }

  // Created as an array so that an empty plan yields [] and not null.
  Json cues = Json::array();
  for (const timeline::PlannedCue& cue : plan.cues()) {
    Json c = Json::object();
    c["index"] = cue.index();
    c["text"] = cue.text();
    c["source_start"] = cue.source_start();
    c["source_end"] = cue.source_end();
    c["source_start_frame"] = cue.source_start_frame();
    c["source_end_frame"] = cue.source_end_frame();
    c["visual_start"] = quotient(cue.visual_start_frame(), fps);
    c["visual_end"] = quotient(cue.visual_end_frame(), fps);
    c["visual_start_frame"] = cue.visual_start_frame();
    c["visual_end_frame"] = cue.visual_end_frame();
    c["audio_start"] = quotient(cue.audio_start_sample(), rate);
    c["audio_end"] = quotient(cue.audio_end_sample(), rate);
    c["audio_start_sample"] = cue.audio_start_sample();
    c["audio_end_sample"] = cue.audio_end_sample();
    c["audio_samples"] = cue.audio_samples();
    c["leading_borrow_frames"] = cue.leading_borrow_frames();
    c["stretch_frames"] = cue.stretch_frames();
    cues.push_back(std::move(c));
  }

  Json chunks = Json::array();
  for (const timeline::TimelineChunk& chunk : plan.chunks()) {
    Json c = Json::object();
    c["kind"] = std::string(timeline::chunk_kind_text(chunk.kind()));
    c["source_start"] = chunk.source_start();
    c["source_end"] = chunk.source_end();
    c["source_start_frame"] = chunk.source_start_frame();
    c["source_end_frame"] = chunk.source_end_frame();
    c["output_start"] = quotient(chunk.output_start_frame(), fps);
    c["output_end"] = quotient(chunk.output_end_frame(), fps);
    c["output_start_frame"] = chunk.output_start_frame();
    c["output_end_frame"] = chunk.output_end_frame();
    c["cue_index"] = cue_index_json(chunk.cue_index());
    c["stretch_frames"] = chunk.stretch_frames();
    chunks.push_back(std::move(c));
  }

  Json out = Json::object();
  out["fps"] = fps;
  out["sample_rate"] = rate;
  // Derived from the whole frame count, not from the probed duration, so it falls on a frame
  // boundary: 45 source frames at 30 fps give 1.5.
  out["source_duration"] = quotient(plan.source_total_frames(), fps);
  out["output_duration"] = plan.duration();
  out["source_total_frames"] = plan.source_total_frames();
  out["total_frames"] = plan.total_frames();
  out["total_samples"] = plan.total_samples();
  out["guard_frames"] = plan.guard_frames();
  out["max_leading_borrow_frames"] = plan.max_leading_borrow_frames();
  out["borrowed_leading_frames"] = borrowed;
  out["stretched_frames"] = stretched;
  out["cues"] = std::move(cues);
  out["chunks"] = std::move(chunks);
  return out;
}

}  // namespace detail

Json build_render_timeline_preview(const media::RenderSettings& render, const PreviewRequest& request) {
  const StrategyChoice& strategy = request.strategy;
  if (!strategy.exact_timeline()) throw ValueError("自动加速不使用高级时间计划，无法生成该模式的时间预演");
  if (strategy.kind == MergeStrategy::Unknown) throw ValueError("不支持的高级渲染策略: " + strategy.text);
  runtime::RenderWorkspace workspace;  // closed by its destructor when anything below throws
  // With speed-ups only estimated, a sped-up cue's length is its sample count divided by the
  // factor and rounded: 44100 samples at 1.05 become 42000. An encoded tempo file is measured
  // instead, so its length may differ slightly. The retained cue pointers refer into the request,
  // which outlives this call.
  PreparedTimeline prepared =
      detail::prepare_advanced_timeline(render, request.video_path, request.audio_segments, workspace.path(),
                                        request.tts_volume, /*apply_speedup=*/false, request.prepared_cache);
  Json preview = detail::serialize_timeline_plan(prepared.plan);
  // The JSON holds no file paths, so it stays valid once the workspace and the job files that
  // prepared_audio may name are gone.
  workspace.close();
  return preview;
}

}  // namespace tvl::alignment
