#include "merge/advanced_merge.hpp"

#include <cstdint>
#include <exception>

#include "alignment/master_track.hpp"
#include "alignment/timeline_preparation.hpp"
#include "interpolation/visual_contract.hpp"
#include "media/media_probe.hpp"
#include "media/render_constants.hpp"
#include "merge/master_mux.hpp"
#include "merge/merge_entry.hpp"
#include "merge/segmented_render.hpp"
#include "merge/timeline_filters.hpp"
#include "merge/timeline_subtitles.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"
#include "runtime/render_workspace.hpp"
#include "subtitles/burn_in.hpp"
#include "subtitles/output_replace.hpp"

namespace tvl::merge {
namespace {

void run_advanced_merge(const AdvancedMergeRequest& r, const std::string& job_dir,
                        subtitles::TempOutput& temp_output) {
  emit_progress(5);

  const alignment::PreparedTimeline prepared = alignment::detail::prepare_advanced_timeline(
      r.video_path, r.audio_segments, job_dir, r.tts_volume, true, r.prepared_cache);
  const TimelinePlan& plan = prepared.plan;

  std::int64_t borrowed = 0;
  std::int64_t stretched = 0;
  for (const PlannedCue& cue : plan.cues()) {
    borrowed += cue.leading_borrow_frames();
    stretched += cue.stretch_frames();
  }
  print_line("[Timeline] source=" + std::to_string(plan.source_total_frames()) + " frames, borrowed-leading=" +
             std::to_string(borrowed) + ", stretched=" + std::to_string(stretched) + ", output=" +
             std::to_string(plan.total_frames()) + " frames (" + num::format_fixed(plan.duration(), 3) + "s)");
  const double rate = static_cast<double>(plan.sample_rate());
  for (const PlannedCue& cue : plan.cues()) {
    print_line("[Timeline] cue=" + std::to_string(cue.index()) + " source=" + std::to_string(cue.source_frames()) +
               " audio=" + num::format_fixed(static_cast<double>(cue.audio_samples()) / rate, 3) +
               "s leading=" + std::to_string(cue.leading_borrow_frames()) +
               " stretch=" + std::to_string(cue.stretch_frames()));
  }
  emit_progress(15);

  const std::string timeline_video = paths::join(job_dir, "timeline_video.mp4");
  std::string subtitle_filter;
  Json retained = Json::array();
  for (const Json* cue : prepared.retained_segments) retained.push_back(*cue);
  if (subtitles::subtitles_enabled(r.subtitle_style, retained)) {
    print_line("[AdvancedMerge] Burning subtitles in the final timeline encode ...");
    subtitle_filter =
        prepare_timeline_subtitle_filter(r.video_path, subtitle_events_from_plan(plan), r.subtitle_style, job_dir);
  }

  const std::size_t chunk_count = plan.chunks().size();
  if (r.strategy == "rife" || chunk_count > static_cast<std::size_t>(alignment::MAX_SINGLE_PASS_CHUNKS)) {
    if (r.strategy != "rife") {
      print_line("[Timeline] " + std::to_string(chunk_count) + " chunks exceeds single-pass limit " +
                 std::to_string(alignment::MAX_SINGLE_PASS_CHUNKS) + "; using bounded segmented render.");
    }
    render_plan_segmented(r.video_path, plan, timeline_video, r.strategy, job_dir, subtitle_filter);
  } else {
    render_plan_single_pass(r.video_path, plan, timeline_video, r.strategy, job_dir, subtitle_filter);
    emit_progress(70);
  }

  const std::string master = paths::join(job_dir, "master_audio.wav");
  alignment::write_master_audio(plan, prepared.prepared_audio, master);
  emit_progress(82);

  mux_master_audio(timeline_video, master, temp_output.path(), r.bgm_path, r.bgm_volume);
  alignment::assert_exact_video_contract(temp_output.path(), plan.total_frames());
  if (r.strategy == "rife") {
    interpolation::assert_rife_visual_contract(timeline_video, temp_output.path(), plan.total_frames(),
                                               plan.total_frames(), plan.fps());
  }
  emit_progress(95);
  temp_output.publish(r.output_path, "AdvancedMerge");
  emit_progress(100);
  print_line("Advanced merge complete: " + text::one_line(r.output_path));
}

}  // namespace

bool merge_video_advanced(const AdvancedMergeRequest& request) {
  print_line("[AdvancedMerge] Starting with strategy: " + text::one_line(request.strategy));
  // The temporary output is this run's alone; it goes when this function
  // ends, after the workspace (published, nothing is left of it).
  subtitles::TempOutput temp_output(request.output_path);
  RenderWorkspace workspace;
  const std::string job_dir = workspace.path();
  try {
    run_advanced_merge(request, job_dir, temp_output);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    print_line("Advanced merge failed: " + text::one_line(message));
    print_err_line(error_kind(e) + ": " + text::one_line(message));
    workspace.close();
    if (message.find(alignment::OUTPUT_FILE_BUSY_MESSAGE) != std::string::npos) {
      throw RuntimeError(std::string(alignment::OUTPUT_FILE_BUSY_MESSAGE));
    }
    throw RuntimeError("高级合并异常: " + message);
  }
  workspace.close();
  return true;
}

}  // namespace tvl::merge
