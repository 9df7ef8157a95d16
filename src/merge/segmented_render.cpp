#include "merge/segmented_render.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "interpolation/interpolation_run.hpp"
#include "interpolation/stream_probes.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/media_probe.hpp"
#include "media/render_profiles.hpp"
#include "merge/blend_stream.hpp"
#include "merge/source_segments.hpp"
#include "merge/timeline_filters.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::merge {
int segment_progress(std::size_t position, std::size_t chunk_count) {
  return 15 + static_cast<int>(55.0 * static_cast<double>(position + 1) / static_cast<double>(chunk_count));
}

std::string concat_video_filter(std::int64_t total_frames, std::int64_t fps, bool force_bt709,
                                std::string_view subtitle_filter) {
  const std::string f = std::to_string(fps);
  std::string filter = "settb=expr=1/" + f + ",setpts=N,fps=fps=" + f +
                       ":start_time=0:round=near,tpad=stop=-1:stop_mode=clone,trim=end_frame=" +
                       std::to_string(total_frames) + ",settb=expr=1/" + f + ",setpts=N";
  if (force_bt709) {
    filter += ",format=yuv420p,setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709";
  }
  if (!subtitle_filter.empty()) {
    filter += ",";
    filter += subtitle_filter;
  }
  return filter;
}

void concat_timeline_clips(const media::RenderSettings& render, const std::vector<std::string>& clips,
                           std::int64_t total_frames, const std::string& output_path, std::int64_t fps,
                           const std::string& work_dir, bool force_bt709, std::string_view subtitle_filter) {
  if (clips.empty()) throw RuntimeError("没有可拼接的视频片段");
  std::string list;
  for (const std::string& clip : clips) list += "file '" + paths::basename(clip) + "'\n";
  const std::string list_name = "rife_concat.txt";
  fs::write_file_atomic(paths::join(work_dir, list_name), list);

  std::vector<std::string> args = {"-f",   "concat", "-safe", "0",   "-i",
                                   list_name, "-map", "0:v:0", "-an", "-vf",
                                   concat_video_filter(total_frames, fps, force_bt709, subtitle_filter)};
  for (const std::string& a : media::render_video_encoder_args(render, "18")) args.push_back(a);
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-r", std::to_string(fps), "-fps_mode", "cfr", "-frames:v",
                           std::to_string(total_frames), "-video_track_timescale", "30000"});
  if (force_bt709) {
    args.insert(args.end(), {"-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709",
                             "-color_trc", "bt709"});
  }
  args.push_back(paths::abspath(output_path));
  media::run_ffmpeg_command(render, args, "视频片段统一拼接", paths::abspath(work_dir));
  media::assert_exact_video_contract(output_path, total_frames, fps);
  if (force_bt709) interpolation::assert_bt709_color_contract(output_path, "RIFE 拼接视频");
}

namespace {

// "+c*gte(var,at)" with the sign of c in front.
std::string step_term(std::int64_t c, const char* var, std::int64_t at) {
  return (c < 0 ? "-" : "+") + std::to_string(c < 0 ? -c : c) + "*gte(" + var + "," + std::to_string(at) + ")";
}

// Groups of at most SUM_GROUP items: each sum, the outer one and every
// group, puts at most SUM_GROUP - 1 additions above a term, so the terms of
// a million-term sum (five levels of groups) lie at most 54 additions deep.
constexpr std::size_t SUM_GROUP = 10;

// "[PROGRESS] n" after a chunk, printed only when the value changes.
class ChunkProgress {
 public:
  explicit ChunkProgress(std::size_t chunk_count) : chunk_count_(chunk_count) {}
  void after(std::size_t position) {
    const int progress = segment_progress(position, chunk_count_);
    if (progress != last_) {
      runtime::emit_progress(progress);
      last_ = progress;
    }
  }

 private:
  std::size_t chunk_count_;
  int last_ = -1;  // none printed yet
};

}  // namespace

std::string grouped_sum(std::vector<std::string> terms) {
  while (terms.size() > SUM_GROUP) {
    std::vector<std::string> groups;
    for (std::size_t k = 0; k < terms.size(); k += SUM_GROUP) {
      std::string group = "+(";
      for (std::size_t i = k; i < std::min(terms.size(), k + SUM_GROUP); ++i) group += terms[i];
      groups.push_back(group + ")");
    }
    terms = std::move(groups);
  }
  std::string sum;
  for (const std::string& t : terms) sum += t;
  return sum;
}

std::vector<std::string> blended_render_graph(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched,
                                              std::string_view subtitle_filter) {
  const auto& chunks = plan.chunks();
  const std::string finish = concat_video_filter(plan.total_frames(), plan.fps(), false, subtitle_filter) + "[outv]";
  std::string base = "[0:v:0]" + sealed_source_filter(plan.source_total_frames(), plan.fps());
  if (stretched.empty()) return {base + "," + finish};

  // The source frames of the other chunks keep their order and move back by
  // the frames that the stretched chunks before them add.
  std::vector<std::int64_t> bounds;
  std::vector<std::string> kept = {"1"};
  std::vector<std::string> shifted = {"PTS"};
  std::int64_t added = 0;
  for (std::size_t p : stretched) {
    const timeline::TimelineChunk& c = chunks[p];
    bounds.push_back(c.source_start_frame());
    kept.push_back("not(between(pts," + std::to_string(c.source_start_frame()) + "," +
                   std::to_string(c.source_end_frame() - 1) + "))");
    added += c.target_frames() - c.source_frames();
    shifted.push_back("PTS+" + std::to_string(added));
  }
  base += ",select='" + piecewise_expression("pts", bounds, kept) + "',setpts='" +
          piecewise_expression("PTS", bounds, shifted) + "'[base]";
  return {base, blended_stretches_part(plan, stretched, 1, "[ins]"), "[base][ins]interleave=nb_inputs=2," + finish};
}

std::vector<std::string> frozen_render_graph(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched,
                                             std::string_view subtitle_filter) {
  const auto& chunks = plan.chunks();
  const std::string f = std::to_string(plan.fps());
  std::string graph = "[0:v:0]" + sealed_source_filter(plan.source_total_frames(), plan.fps());
  if (!stretched.empty()) {
    // Every frame moves back by the frames that the stretches before it
    // add; the frame clock then fills each stretch's gap with copies of the
    // frame before it, the stretched chunk's last one.
    std::vector<std::string> shift;
    for (std::size_t p : stretched) {
      const timeline::TimelineChunk& c = chunks[p];
      shift.push_back(step_term(c.target_frames() - c.source_frames(), "PTS", c.source_end_frame()));
    }
    graph += ",setpts='PTS" + grouped_sum(std::move(shift)) + "',fps=fps=" + f + ":start_time=0:round=near";
  }
  return {graph + "," + concat_video_filter(plan.total_frames(), plan.fps(), false, subtitle_filter) + "[outv]"};
}

SegmentedRender::SegmentedRender(const media::RenderSettings& render, const std::string& video_path,
                                 const timeline::TimelinePlan& plan, alignment::MergeStrategy strategy, const std::string& work_dir)
    : render_(render), video_path_(video_path), plan_(plan), work_dir_(work_dir), rife_(strategy == alignment::MergeStrategy::Rife) {
  if (rife_) {
    interpolate_clip_by_clip();
  } else {
    render_in_final_encode(transform_mode(strategy) == "freeze_frame");
  }
}

void SegmentedRender::print_batch_lines() const {
  const std::vector<SourceBatch> batches = source_batches(plan_.chunks().size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    runtime::print_line(source_batch_line(b + 1, batches.size(), batches[b].last - batches[b].first));
  }
}

void SegmentedRender::render_in_final_encode(bool frozen) {
  direct_ = true;
  frozen_ = frozen;
  print_batch_lines();
  ChunkProgress progress(plan_.chunks().size());
  for (std::size_t p = 0; p < plan_.chunks().size(); ++p) progress.after(p);
  stretched_ = stretched_chunk_positions(plan_);
}

void SegmentedRender::interpolate_clip_by_clip() {
  const std::vector<std::string> sources = encode_normalized_source_segments(render_, video_path_, plan_, work_dir_, true);
  const auto& chunks = plan_.chunks();
  const std::size_t count = std::min(chunks.size(), sources.size());
  clips_.reserve(count);
  ChunkProgress progress(chunks.size());
  for (std::size_t p = 0; p < count; ++p) {
    const timeline::TimelineChunk& chunk = chunks[p];
    if (chunk.kind() == timeline::ChunkKind::cue && chunk.target_frames() > chunk.source_frames()) {
      const std::string clip = paths::join(work_dir_, rendered_clip_name(p));
      interpolation::apply_rife_interpolation(render_, sources[p], clip, chunk.target_frames(), plan_.fps());
      clips_.push_back(clip);
    } else {
      clips_.push_back(sources[p]);
    }
    progress.after(p);
  }
}

void SegmentedRender::finish(const std::string& output_path, std::string_view subtitle_filter,
                             const std::optional<MasterAudio>& audio) const {
  if (!direct_) {
    concat_timeline_clips(render_, clips_, plan_.total_frames(), output_path, plan_.fps(), work_dir_, rife_,
                          subtitle_filter);
    return;
  }
  if (plan_.chunks().empty()) throw RuntimeError("没有可拼接的视频片段");
  const std::string graph_path = paths::abspath(paths::join(work_dir_, "segmented_filters.txt"));
  fs::write_file_atomic(graph_path, graph_text(frozen_ ? frozen_render_graph(plan_, stretched_, subtitle_filter)
                                                      : blended_render_graph(plan_, stretched_, subtitle_filter)));
  FinalEncode encode;
  encode.inputs = {"-i", paths::abspath(video_path_)};
  if (!frozen_ && !stretched_.empty()) {
    // The stretched chunks come from a second decode of the source.
    encode.inputs.insert(encode.inputs.end(), {"-i", paths::abspath(video_path_)});
    encode.input_count = 2;
  }
  encode.graph_path = graph_path;
  encode.output_label = "[outv]";
  const std::string fps = std::to_string(plan_.fps());
  encode.video_options = {"-pix_fmt", "yuv420p", "-r", fps, "-fps_mode", "cfr", "-video_track_timescale", "30000"};
  encode.frame_limit = plan_.total_frames();
  run_final_encode(render_, encode, output_path, audio && direct_ ? audio : std::nullopt, "视频片段统一拼接", work_dir_,
                   plan_.total_frames(), plan_.fps());
}

void render_plan_segmented(const media::RenderSettings& render, const std::string& video_path, const timeline::TimelinePlan& plan,
                           const std::string& output_path, alignment::MergeStrategy strategy, const std::string& work_dir,
                           std::string_view subtitle_filter) {
  const SegmentedRender segmented(render, video_path, plan, strategy, work_dir);
  segmented.finish(output_path, subtitle_filter);
}

}  // namespace tvl::merge
