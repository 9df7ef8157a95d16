#include "merge/segmented_render.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "interpolation/interpolation_run.hpp"
#include "interpolation/stream_probes.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/media_probe.hpp"
#include "media/render_profiles.hpp"
#include "merge/source_segments.hpp"
#include "merge/timeline_filters.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::merge {
namespace {

std::string five_digits(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%05zu", n);
  return buf;
}

}  // namespace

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

void concat_timeline_clips(const std::vector<std::string>& clips, std::int64_t total_frames,
                           const std::string& output_path, std::int64_t fps, const std::string& work_dir,
                           bool force_bt709, std::string_view subtitle_filter) {
  if (clips.empty()) throw RuntimeError("没有可拼接的视频片段");
  std::string list;
  for (const std::string& clip : clips) list += "file '" + paths::basename(clip) + "'\n";
  const std::string list_name = "rife_concat.txt";
  fs::write_file_atomic(paths::join(work_dir, list_name), list);

  std::vector<std::string> args = {"-f",   "concat", "-safe", "0",   "-i",
                                   list_name, "-map", "0:v:0", "-an", "-vf",
                                   concat_video_filter(total_frames, fps, force_bt709, subtitle_filter)};
  for (const std::string& a : alignment::render_video_encoder_args("18")) args.push_back(a);
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-r", std::to_string(fps), "-fps_mode", "cfr", "-frames:v",
                           std::to_string(total_frames), "-video_track_timescale", "30000"});
  if (force_bt709) {
    args.insert(args.end(), {"-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709",
                             "-color_trc", "bt709"});
  }
  args.push_back(paths::abspath(output_path));
  alignment::run_ffmpeg_command(args, "视频片段统一拼接", paths::abspath(work_dir));
  alignment::assert_exact_video_contract(output_path, total_frames, fps);
  if (force_bt709) interpolation::assert_bt709_color_contract(output_path, "RIFE 拼接视频");
}

void render_plan_segmented(const std::string& video_path, const TimelinePlan& plan, const std::string& output_path,
                           std::string_view strategy, const std::string& work_dir, std::string_view subtitle_filter) {
  const bool rife = strategy == "rife";
  const std::vector<std::string> sources = encode_normalized_source_segments(video_path, plan, work_dir, rife);
  const std::string_view mode = transform_mode(strategy);
  const auto& chunks = plan.chunks();
  const std::size_t count = std::min(chunks.size(), sources.size());
  std::vector<std::string> clips;
  clips.reserve(count);
  std::optional<int> last_progress;
  for (std::size_t p = 0; p < count; ++p) {
    const TimelineChunk& chunk = chunks[p];
    if (chunk.kind() == ChunkKind::cue && chunk.target_frames() > chunk.source_frames()) {
      const std::string clip = paths::join(work_dir, "rendered_" + five_digits(p) + ".mp4");
      if (rife) {
        interpolation::apply_rife_interpolation(sources[p], clip, chunk.target_frames(), plan.fps());
      } else {
        encode_normalized_chunk(sources[p], chunk.source_frames(), chunk.target_frames(), clip, mode, plan.fps());
      }
      clips.push_back(clip);
    } else {
      clips.push_back(sources[p]);
    }
    const int progress = segment_progress(p, chunks.size());
    if (progress != last_progress) {
      emit_progress(progress);
      last_progress = progress;
    }
  }
  concat_timeline_clips(clips, plan.total_frames(), output_path, plan.fps(), work_dir, rife, subtitle_filter);
}

}  // namespace tvl::merge
