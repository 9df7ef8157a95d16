#include "merge/advanced_merge.hpp"

#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <optional>

#include "alignment/master_track.hpp"
#include "alignment/timeline_preparation.hpp"
#include "interpolation/visual_contract.hpp"
#include "media/media_probe.hpp"
#include "media/render_constants.hpp"
#include "merge/master_mux.hpp"
#include "merge/segmented_render.hpp"
#include "merge/source_segments.hpp"
#include "merge/timeline_filters.hpp"
#include "merge/timeline_subtitles.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/ordered_tasks.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"
#include "runtime/render_workspace.hpp"
#include "subtitles/burn_in.hpp"
#include "subtitles/display_canvas.hpp"
#include "subtitles/output_replace.hpp"

namespace tvl::merge {
namespace {

// A file (not a folder) at path is removed; failures are ignored (the
// partial output of a failed encode, before the separate steps write it).
void remove_leftover(const std::string& path) {
  const auto st = fs::lstat(path);
  if (st && !st->is_dir) fs::remove_file(path);
}

// The master track is written beside the picture work; its error is raised
// where the track is needed, after the picture's own errors.
std::future<void> start_master_audio(const timeline::TimelinePlan& plan,
                                     const std::map<std::int64_t, std::string>& prepared_audio,
                                     const std::string& master) {
  return std::async(std::launch::async | std::launch::deferred,
                    [&plan, &prepared_audio, master] { alignment::write_master_audio(plan, prepared_audio, master); });
}

// The error of writing the master track, once it is written; none on success.
std::exception_ptr master_track_error(std::future<void>& written) {
  try {
    written.get();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The final picture encode that writes the finished file with its audio:
// true when it succeeded and the file holds the planned frames. On any
// failure its partial output is removed and false is returned: the caller
// then takes the separate steps (picture, then mux), which raise their own
// errors in their own order.
template <typename Encode>
bool attempt_with_audio(const std::string& temp_output, Encode encode) {
  try {
    encode();
    return true;
  } catch (const std::exception&) {
    remove_leftover(temp_output);
    return false;
  }
}

void print_timeline_lines(const timeline::TimelinePlan& plan) {
  std::int64_t borrowed = 0;
  std::int64_t stretched = 0;
  for (const timeline::PlannedCue& cue : plan.cues()) {
    borrowed += cue.leading_borrow_frames();
    stretched += cue.stretch_frames();
  }
  runtime::print_line("[Timeline] source=" + std::to_string(plan.source_total_frames()) + " frames, borrowed-leading=" +
             std::to_string(borrowed) + ", stretched=" + std::to_string(stretched) + ", output=" +
             std::to_string(plan.total_frames()) + " frames (" + num::format_fixed(plan.duration(), 3) + "s)");
  const double rate = static_cast<double>(plan.sample_rate());
  for (const timeline::PlannedCue& cue : plan.cues()) {
    runtime::print_line("[Timeline] cue=" + std::to_string(cue.index()) + " source=" + std::to_string(cue.source_frames()) +
               " audio=" + num::format_fixed(static_cast<double>(cue.audio_samples()) / rate, 3) +
               "s leading=" + std::to_string(cue.leading_borrow_frames()) +
               " stretch=" + std::to_string(cue.stretch_frames()));
  }
}

// The burn-in filter when subtitles are on (empty otherwise).
std::string timeline_subtitle_filter(const MergeRequest& r, const alignment::PreparedTimeline& prepared,
                                     const std::string& job_dir, const std::optional<subtitles::CanvasProbe>& canvas) {
  if (!subtitles::subtitles_enabled(r.subtitle_style, prepared.retained_segments)) return {};
  runtime::print_line("[AdvancedMerge] Burning subtitles in the final timeline encode ...");
  return prepare_timeline_subtitle_filter(r.video_path, subtitle_events_from_plan(prepared.plan), r.subtitle_style,
                                          job_dir, canvas);
}

// The probe the render may need, run beside the timeline preparation: the
// subtitle canvas when the style and the cues may burn subtitles. It neither
// prints nor fails.
struct EarlyProbes {
  std::optional<subtitles::CanvasProbe> canvas;
};

bool may_burn_subtitles(const MergeRequest& r) {
  return subtitles::subtitles_enabled(r.subtitle_style, r.audio_segments);
}

// The timeline preparation (its errors raised as they come) with the early
// probe beside it.
alignment::PreparedTimeline prepare_with_probes(const MergeRequest& r, const media::RenderSettings& render,
                                                const std::string& job_dir, EarlyProbes& probes) {
  const bool canvas = may_burn_subtitles(r);
  std::optional<alignment::PreparedTimeline> prepared;
  const std::optional<tasks::OrderedTaskFailure> failure = tasks::run_ordered_tasks(2, 2, [&](std::size_t task) {
    if (task == 0) {
      prepared.emplace(alignment::detail::prepare_advanced_timeline(render, r.video_path, r.audio_segments, job_dir,
                                                                    r.tts_volume, true, r.prepared_cache));
    } else if (task == 1 && canvas) {
      probes.canvas = subtitles::probe_display_canvas(r.video_path);
    }
  });
  if (failure) std::rethrow_exception(failure->error);
  return std::move(*prepared);
}

// What the picture steps hand on: where the picture is, and whether the
// finished file (picture and audio, checked) is already in place.
struct PictureSteps {
  const MergeRequest& request;
  const media::RenderSettings& render;
  const timeline::TimelinePlan& plan;
  std::string job_dir;
  std::string timeline_video;
  std::string subtitle_filter;
  MasterAudio audio;
};

// The segmented render (progress up to 70 by the renderer). True when the
// final encode wrote the finished file.
bool render_segmented(const PictureSteps& s, std::future<void>& master_written) {
  const SegmentedRender segmented(s.render, s.request.video_path, s.plan, s.request.strategy.kind, s.job_dir);
  const std::exception_ptr master_error = master_track_error(master_written);
  bool muxed = false;
  if (!master_error && segmented.can_carry_audio()) {
    muxed = attempt_with_audio(s.audio.output_path,
                               [&] { segmented.finish(s.timeline_video, s.subtitle_filter, s.audio); });
  }
  if (!muxed) segmented.finish(s.timeline_video, s.subtitle_filter);
  if (master_error) std::rethrow_exception(master_error);
  return muxed;
}

// The single pass, then "[PROGRESS] 70". True when it wrote the finished file.
bool render_single_pass(const PictureSteps& s, std::future<void>& master_written) {
  const MergeRequest& r = s.request;
  // The graph file is written while the master track may still be in
  // writing; a failure of either is raised as before (the picture's first).
  std::optional<FinalEncode> encode;
  std::exception_ptr graph_error;
  try {
    encode = write_single_pass_graph(r.video_path, s.plan, r.strategy.kind, s.job_dir, s.subtitle_filter);
  } catch (...) {
    graph_error = std::current_exception();
  }
  const std::exception_ptr master_error = master_track_error(master_written);
  if (graph_error) std::rethrow_exception(graph_error);
  bool muxed = false;
  if (!master_error) {
    muxed = attempt_with_audio(s.audio.output_path, [&] {
      run_single_pass_encode(s.render, *encode, s.plan, s.timeline_video, s.job_dir, s.audio);
    });
  }
  if (!muxed) run_single_pass_encode(s.render, *encode, s.plan, s.timeline_video, s.job_dir);
  runtime::emit_progress(70);
  if (master_error) std::rethrow_exception(master_error);
  return muxed;
}

void run_advanced_merge(const MergeRequest& r, const media::RenderSettings& render, const std::string& job_dir,
                        subtitles::TempOutput& temp_output) {
  runtime::emit_progress(5);

  EarlyProbes probes;
  const alignment::PreparedTimeline prepared = prepare_with_probes(r, render, job_dir, probes);
  const timeline::TimelinePlan& plan = prepared.plan;
  print_timeline_lines(plan);
  runtime::emit_progress(15);

  const std::string master = paths::join(job_dir, "master_audio.wav");
  std::future<void> master_written = start_master_audio(plan, prepared.prepared_audio, master);
  const PictureSteps steps{r,
                           render,
                           plan,
                           job_dir,
                           paths::join(job_dir, "timeline_video.mp4"),
                           timeline_subtitle_filter(r, prepared, job_dir, probes.canvas),
                           MasterAudio{master, r.bgm_path, r.bgm_volume, temp_output.path()}};
  const std::size_t chunk_count = plan.chunks().size();
  bool muxed = false;
  const bool rife = r.strategy.kind == alignment::MergeStrategy::Rife;
  if (rife || chunk_count > static_cast<std::size_t>(media::MAX_SINGLE_PASS_CHUNKS)) {
    if (!rife) {
      runtime::print_line("[Timeline] " + std::to_string(chunk_count) + " chunks exceeds single-pass limit " +
                 std::to_string(media::MAX_SINGLE_PASS_CHUNKS) + "; using bounded segmented render.");
    }
    muxed = render_segmented(steps, master_written);
  } else {
    muxed = render_single_pass(steps, master_written);
  }
  runtime::emit_progress(82);

  if (!muxed) {
    mux_master_audio(render, steps.timeline_video, master, temp_output.path(), r.bgm_path, r.bgm_volume);
    media::assert_exact_video_contract(temp_output.path(), plan.total_frames());
  }
  if (rife) {
    interpolation::assert_rife_visual_contract(render, steps.timeline_video, temp_output.path(), plan.total_frames(),
                                               plan.total_frames(), plan.fps());
  }
  runtime::emit_progress(95);
  temp_output.publish(r.output_path, "AdvancedMerge");
  runtime::emit_progress(100);
  runtime::print_line("Advanced merge complete: " + text::one_line(r.output_path));
}

}  // namespace

bool merge_video_advanced(const MergeRequest& request, const media::RenderSettings& render) {
  runtime::print_line("[AdvancedMerge] Starting with strategy: " + text::one_line(request.strategy.text));
  // The temporary output is this run's alone; it goes when this function
  // ends, after the workspace (published, nothing is left of it).
  subtitles::TempOutput temp_output(request.output_path);
  runtime::RenderWorkspace workspace;
  const std::string job_dir = workspace.path();
  try {
    run_advanced_merge(request, render, job_dir, temp_output);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    runtime::print_line("Advanced merge failed: " + text::one_line(message));
    runtime::print_err_line(error_class_name(e) + ": " + text::one_line(message));
    workspace.close();
    if (subtitles::is_output_busy(e)) throw subtitles::OutputFileBusy();
    throw RuntimeError("高级合并异常: " + message);
  }
  workspace.close();
  return true;
}

}  // namespace tvl::merge
