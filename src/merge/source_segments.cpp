#include "merge/source_segments.hpp"

#include <cstdio>

#include "media/ffmpeg_runner.hpp"
#include "media/media_probe.hpp"
#include "media/render_profiles.hpp"
#include "interpolation/stream_probes.hpp"
#include "runtime/log_tee.hpp"
#include "merge/timeline_filters.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace tvl::merge {
namespace {

constexpr std::uint64_t MIN_CLIP_BYTES = 1024;

std::string padded(std::size_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*zu", width, value);
  return buf;
}

std::vector<std::string> common_arguments(const std::string& video_path, const std::string& filter, bool colour_tags) {
  std::vector<std::string> args = {"-i", paths::abspath(video_path), "-map", "0:v:0", "-an", "-vf", filter};
  for (const std::string& a : alignment::render_video_encoder_args(alignment::INTERMEDIATE_CRF)) args.push_back(a);
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-video_track_timescale", "30000"});
  if (colour_tags) {
    args.insert(args.end(),
                {"-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"});
  }
  return args;
}

bool usable_clip(const std::string& path) {
  const auto st = fs::stat(path);
  return st && st->is_regular && st->size >= MIN_CLIP_BYTES;
}

}  // namespace

std::vector<SourceBatch> source_batches(std::size_t chunk_count, std::size_t batch_size) {
  std::vector<SourceBatch> batches;
  for (std::size_t first = 0; first < chunk_count; first += batch_size) {
    batches.push_back({first, std::min(chunk_count, first + batch_size)});
  }
  return batches;
}

std::string source_batch_filter(const TimelinePlan& plan, const SourceBatch& batch, std::string_view colour_chain) {
  const auto& chunks = plan.chunks();
  std::string filter;
  if (!colour_chain.empty()) filter = std::string(colour_chain) + ",";
  filter += sealed_source_filter(plan.source_total_frames(), plan.fps());
  filter += ",trim=start_frame=" + std::to_string(chunks[batch.first].source_start_frame()) +
            ":end_frame=" + std::to_string(chunks[batch.last - 1].source_end_frame()) + ",";
  filter += "setpts=PTS-STARTPTS,settb=expr=1/" + std::to_string(plan.fps()) + ",setpts=N";
  return filter;
}

std::vector<std::int64_t> batch_boundaries(const TimelinePlan& plan, const SourceBatch& batch) {
  const auto& chunks = plan.chunks();
  const std::int64_t origin = chunks[batch.first].source_start_frame();
  std::vector<std::int64_t> boundaries;
  for (std::size_t i = batch.first; i + 1 < batch.last; ++i) boundaries.push_back(chunks[i].source_end_frame() - origin);
  return boundaries;
}

std::string key_frame_times(const std::vector<std::int64_t>& boundaries, std::int64_t fps) {
  std::string text = "0";
  for (std::int64_t b : boundaries) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ",%.9f", static_cast<double>(b) / static_cast<double>(fps));
    text += buf;
  }
  return text;
}

std::vector<std::string> encode_normalized_source_segments(const std::string& video_path, const TimelinePlan& plan,
                                                           const std::string& work_dir, bool force_bt709) {
  const std::string colour_chain = force_bt709 ? interpolation::rife_source_color_filter(video_path) : std::string();
  return encode_normalized_source_segments_with(video_path, plan, work_dir, colour_chain, force_bt709);
}

std::vector<std::string> encode_normalized_source_segments_with(const std::string& video_path,
                                                                const TimelinePlan& plan, const std::string& work_dir,
                                                                std::string_view colour_chain, bool colour_tags) {
  const std::vector<SourceBatch> batches = source_batches(plan.chunks().size());
  std::vector<std::string> clips;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const SourceBatch& batch = batches[b];
    const std::size_t count = batch.last - batch.first;
    const std::string prefix = paths::abspath(paths::join(work_dir, "source_" + padded(b + 1, 4) + "_"));
    std::vector<std::string> args = common_arguments(video_path, source_batch_filter(plan, batch, colour_chain),
                                                     colour_tags);
    print_line("[Timeline] Source segment batch " + std::to_string(b + 1) + "/" + std::to_string(batches.size()) +
               " (" + std::to_string(count) + " chunks)");
    if (count == 1) {
      args.push_back(prefix + "00000.mp4");
      alignment::run_ffmpeg_command(args, "统一源帧生成");
    } else {
      const std::vector<std::int64_t> boundaries = batch_boundaries(plan, batch);
      std::string frames;
      for (std::size_t i = 0; i < boundaries.size(); ++i) frames += (i ? "," : "") + std::to_string(boundaries[i]);
      args.insert(args.end(), {"-force_key_frames", key_frame_times(boundaries, plan.fps()), "-f", "segment",
                               "-segment_format", "mp4", "-segment_frames", frames, "-reset_timestamps", "1",
                               prefix + "%05d.mp4"});
      alignment::run_ffmpeg_command(args, "统一源帧切片");
    }
    for (std::size_t k = 0; k < count; ++k) clips.push_back(prefix + padded(k, 5) + ".mp4");
  }
  if (clips.size() != plan.chunks().size()) throw RuntimeError("源视频切片数量不一致");
  for (const std::string& clip : clips) {
    if (!usable_clip(clip)) throw RuntimeError("源视频切片数量不一致");
  }
  return clips;
}

void encode_normalized_chunk(const std::string& input_path, std::int64_t source_frames, std::int64_t target_frames,
                             const std::string& output_path, std::string_view mode, std::int64_t fps) {
  std::vector<std::string> args =
      common_arguments(input_path, cfr_chunk_transform_filter(source_frames, target_frames, mode, fps), false);
  args.push_back(paths::abspath(output_path));
  alignment::run_ffmpeg_command(args, "分片视频帧变换编码");
  alignment::assert_exact_video_contract(output_path, target_frames, fps);
}

}  // namespace tvl::merge
