#include "merge/segmented_render.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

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

// A named pipe in the job folder between two children, removed when done
// with. When one child ends early, the other, wherever it stands (starting,
// waiting at the pipe's opening, reading or writing), must come to an end
// too: the pipe is opened and closed again from the gone child's side until
// the other child has ended, so a reader meets the end of the stream and a
// writer a broken pipe.
class FramePipe {
 public:
  explicit FramePipe(const std::string& dir)
      : path_(paths::abspath(fs::make_temp_fifo(dir, "blended_frames_", ".nut"))) {}
  ~FramePipe() { fs::remove_file(path_); }
  FramePipe(const FramePipe&) = delete;
  FramePipe& operator=(const FramePipe&) = delete;
  const std::string& path() const { return path_; }
  // The writer is gone: its reader sees the stream end.
  void end_for_reader(const std::atomic<bool>& reader_ended) const { knock(O_WRONLY, reader_ended); }
  // The reader is gone: its writer finds the pipe broken.
  void break_for_writer(const std::atomic<bool>& writer_ended) const { knock(O_RDONLY, writer_ended); }

 private:
  void knock(int side, const std::atomic<bool>& until) const {
    while (!until) {
      const int fd = ::open(path_.c_str(), side | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::string path_;
};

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

// The timestamp setting that moves every source frame back by the frames
// that the stretched chunks ending at or before it add.
std::string shifted_by_stretches(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched) {
  std::vector<std::int64_t> bounds;
  std::vector<std::string> shifted = {"PTS"};
  std::int64_t added = 0;
  for (std::size_t p : stretched) {
    const timeline::TimelineChunk& c = plan.chunks()[p];
    bounds.push_back(c.source_end_frame());
    added += c.target_frames() - c.source_frames();
    shifted.push_back("PTS+" + std::to_string(added));
  }
  return "setpts='" + piecewise_expression("PTS", bounds, shifted) + "'";
}

}  // namespace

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
  for (std::size_t p : stretched) {
    const timeline::TimelineChunk& c = chunks[p];
    bounds.push_back(c.source_start_frame());
    kept.push_back("not(between(pts," + std::to_string(c.source_start_frame()) + "," +
                   std::to_string(c.source_end_frame() - 1) + "))");
  }
  base += ",select='" + piecewise_expression("pts", bounds, kept) + "'," + shifted_by_stretches(plan, stretched) +
          "[base]";
  return {base, placed_stretches_part(plan, stretched, 1, "[ins]"), "[base][ins]interleave=nb_inputs=2," + finish};
}

std::vector<std::string> blended_frames_graph(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched) {
  return {blended_stretches_part(plan, stretched, "[blended]")};
}

std::vector<std::string> frozen_render_graph(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched,
                                             std::string_view subtitle_filter) {
  const std::string f = std::to_string(plan.fps());
  std::string graph = "[0:v:0]" + sealed_source_filter(plan.source_total_frames(), plan.fps());
  if (!stretched.empty()) {
    // Every frame moves back by the frames that the stretches before it
    // add; the frame clock then fills each stretch's gap with copies of the
    // frame before it, the stretched chunk's last one.
    graph += "," + shifted_by_stretches(plan, stretched) + ",fps=fps=" + f + ":start_time=0:round=near";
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
  encode.graph_path = graph_path;
  encode.output_label = "[outv]";
  const std::string fps = std::to_string(plan_.fps());
  encode.video_options = {"-pix_fmt", "yuv420p", "-r", fps, "-fps_mode", "cfr", "-video_track_timescale", "30000"};
  encode.frame_limit = plan_.total_frames();
  if (frozen_ || stretched_.empty()) {
    run_final_encode(render_, encode, output_path, audio, "视频片段统一拼接", work_dir_, plan_.total_frames(), plan_.fps());
    return;
  }
  blend_beside_final_encode(encode, output_path, audio);
}

void SegmentedRender::blend_beside_final_encode(FinalEncode& encode, const std::string& output_path,
                                                const std::optional<MasterAudio>& audio) const {
  // The blended frames come through a named pipe from their own ffmpeg run.
  const std::string frames_graph = paths::abspath(paths::join(work_dir_, "blended_filters.txt"));
  fs::write_file_atomic(frames_graph, graph_text(blended_frames_graph(plan_, stretched_)));
  const FramePipe pipe(work_dir_);
  encode.inputs.insert(encode.inputs.end(), {"-f", "nut", "-i", pipe.path()});
  encode.input_count = 2;
  const std::vector<std::string> blend = {"-i",      paths::abspath(video_path_), "-filter_complex_script",
                                          frames_graph, "-map", "[blended]", "-c:v", "rawvideo", "-fps_mode",
                                          "passthrough", "-f", "nut", pipe.path()};

  std::exception_ptr blend_error;
  std::atomic<bool> blend_ended{false};
  std::atomic<bool> encode_ended{false};
  std::thread blender([&] {
    try {
      media::run_ffmpeg_command(render_, blend, "分片视频帧变换编码", paths::abspath(work_dir_));
    } catch (...) {
      blend_error = std::current_exception();
    }
    blend_ended = true;
    if (blend_error) pipe.end_for_reader(encode_ended);
  });
  std::exception_ptr encode_error;
  try {
    run_final_encode(render_, encode, output_path, audio, "视频片段统一拼接", work_dir_, plan_.total_frames(),
                     plan_.fps());
  } catch (...) {
    encode_error = std::current_exception();
  }
  const bool blend_first = blend_ended;
  encode_ended = true;
  pipe.break_for_writer(blend_ended);
  blender.join();
  // A blend that failed before the encode ended left it short of frames,
  // whatever the encode made of that (its frame clock repeats the last
  // frame to the planned count): the blend's error holds. A blend that
  // fails once the encode is done (its reader gone) changed nothing.
  if (blend_error && blend_first) std::rethrow_exception(blend_error);
  if (encode_error) std::rethrow_exception(encode_error);
}

void render_plan_segmented(const media::RenderSettings& render, const std::string& video_path, const timeline::TimelinePlan& plan,
                           const std::string& output_path, alignment::MergeStrategy strategy, const std::string& work_dir,
                           std::string_view subtitle_filter) {
  const SegmentedRender segmented(render, video_path, plan, strategy, work_dir);
  segmented.finish(output_path, subtitle_filter);
}

}  // namespace tvl::merge
