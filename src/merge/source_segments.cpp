#include "merge/source_segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "interpolation/stream_probes.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/media_probe.hpp"
#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "merge/timeline_filters.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/ordered_tasks.hpp"
#include "platform/paths.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::merge {
namespace {

constexpr std::uint64_t MIN_CLIP_BYTES = 1024;

std::string padded(std::size_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*zu", width, value);
  return buf;
}

std::vector<std::string> common_arguments(const media::RenderSettings& render, const std::vector<std::string>& input,
                                          const std::string& filter, bool colour_tags) {
  std::vector<std::string> args = input;
  args.insert(args.end(), {"-map", "0:v:0", "-an", "-vf", filter});
  for (const std::string& a : media::render_video_encoder_args(render, media::INTERMEDIATE_CRF)) args.push_back(a);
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

// Packets read for the anchor: enough for a decoder with reordering delay
// to give its first frame.
constexpr const char* ANCHOR_PACKETS = "%+#16";

std::string restarted_chain(std::int64_t fps) {
  return "setpts=PTS-STARTPTS,settb=expr=1/" + std::to_string(fps) + ",setpts=N";
}

// The stretched clips of the direct render are decoded once more by the
// final encode and never shown as they are: the quickest preset keeps their
// cost small against that encode.
constexpr std::string_view STRETCHED_CLIP_PRESET = "ultrafast";

// The colour chain and the sealed chain of a decode seeked for `first`,
// with the sealed frames it skips.
struct SeekedClock {
  std::string chain;
  std::int64_t skip = 0;
};
SeekedClock seeked_clock(const timeline::TimelinePlan& plan, const SourceAnchor& anchor, std::int64_t first,
                         std::string_view colour_chain) {
  const std::int64_t skip = skippable_frames(anchor, first, plan.fps());
  const std::int64_t shift = skip == 0 ? 0 : skip * (anchor.time_base_den / (plan.fps() * anchor.time_base_num));
  std::string filter;
  if (!colour_chain.empty()) filter = std::string(colour_chain) + ",";
  filter += anchored_source_filter(anchor.first_pts + shift, plan.source_total_frames() - skip, plan.fps());
  return {filter, skip};
}

std::string cut_of(const SeekedClock& clock, std::int64_t first, std::int64_t end) {
  return "trim=start_frame=" + std::to_string(first - clock.skip) + ":end_frame=" + std::to_string(end - clock.skip);
}

// The colour chain, the sealed chain of a seeked decode and the cut of
// frames [first, end).
std::string seeked_cut(const timeline::TimelinePlan& plan, const SourceAnchor& anchor, std::int64_t first, std::int64_t end,
                       std::string_view colour_chain) {
  const SeekedClock clock = seeked_clock(plan, anchor, first, colour_chain);
  return clock.chain + "," + cut_of(clock, first, end);
}

std::vector<std::string> stretched_clip_encoder(std::int64_t threads, const std::string& clip) {
  return {"-an", "-c:v", "libx264", "-preset", std::string(STRETCHED_CLIP_PRESET), "-crf",
          std::string(media::INTERMEDIATE_CRF), "-threads", std::to_string(threads), "-pix_fmt", "yuv420p",
          "-fps_mode", "passthrough", "-video_track_timescale", "30000", clip};
}

// The stretched chunks positions[0 .. count) straight from the source into
// their clips, with one seeked decode for them all: the decode starts for
// the first chunk and is split into one cut and transform per chunk.
void encode_stretched_group(const media::RenderSettings& render, const std::string& video_path,
                            const timeline::TimelinePlan& plan, const SourceAnchor& anchor, const std::size_t* positions,
                            const std::string* clips, std::size_t count, std::string_view mode, std::int64_t threads) {
  const auto& chunks = plan.chunks();
  const std::int64_t fps = plan.fps();
  const std::int64_t first = chunks[positions[0]].source_start_frame();
  std::vector<std::string> args = seeked_input_arguments(video_path, anchor, first, fps, threads);
  const SeekedClock clock = seeked_clock(plan, anchor, first, "");
  auto branch = [&](std::size_t k) {
    const timeline::TimelineChunk& c = chunks[positions[k]];
    return cut_of(clock, c.source_start_frame(), c.source_end_frame()) + "," +
           cfr_chunk_transform_filter(c.source_frames(), c.target_frames(), mode, fps);
  };
  if (count == 1) {
    args.insert(args.end(), {"-map", "0:v:0", "-vf", clock.chain + "," + branch(0)});
    const std::vector<std::string> out = stretched_clip_encoder(threads, clips[0]);
    args.insert(args.end(), out.begin(), out.end());
  } else {
    std::string graph = "[0:v:0]" + clock.chain + ",split=" + std::to_string(count);
    for (std::size_t k = 0; k < count; ++k) graph += "[s" + std::to_string(k) + "]";
    for (std::size_t k = 0; k < count; ++k) {
      graph += ";[s" + std::to_string(k) + "]" + branch(k) + "[o" + std::to_string(k) + "]";
    }
    args.insert(args.end(), {"-filter_complex", graph});
    for (std::size_t k = 0; k < count; ++k) {
      args.insert(args.end(), {"-map", "[o" + std::to_string(k) + "]"});
      const std::vector<std::string> out = stretched_clip_encoder(threads, clips[k]);
      args.insert(args.end(), out.begin(), out.end());
    }
  }
  media::run_ffmpeg_command(render, args, "分片视频帧变换编码");
  for (std::size_t k = 0; k < count; ++k) {
    media::assert_exact_video_contract(clips[k], chunks[positions[k]].target_frames(), fps);
  }
}

// Key frames of the source on the sealed clock (frame indices, ascending),
// read from the packets' key flags; empty when the probe cannot tell.
std::vector<std::int64_t> probe_key_frames(const std::string& video_path, const SourceAnchor& anchor, std::int64_t fps) {
  std::vector<std::int64_t> keys;
  if (anchor.time_base_num <= 0 || anchor.time_base_den <= 0) return keys;
  try {
    const auto r = media::run_tool(media::tool_command(
        media::Tool::Ffprobe, {"-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey", "-show_entries",
                               "frame=best_effort_timestamp", "-of", "csv=p=0", paths::abspath(video_path)}));
    if (r.exit_code != 0) return {};
    std::size_t at = 0;
    while (at < r.stdout_text.size()) {
      const std::size_t end = std::min(r.stdout_text.find('\n', at), r.stdout_text.size());
      const std::string line = r.stdout_text.substr(at, end - at);
      at = end + 1;
      char* rest = nullptr;
      const long long pts = std::strtoll(line.c_str(), &rest, 10);
      if (rest == line.c_str()) continue;
      const double frame = static_cast<double>(pts - anchor.first_pts) * static_cast<double>(anchor.time_base_num) *
                           static_cast<double>(fps) / static_cast<double>(anchor.time_base_den);
      keys.push_back(static_cast<std::int64_t>(std::floor(frame + 1e-6)));
    }
  } catch (const std::exception&) {
    return {};
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

std::vector<StretchedGroup> stretched_groups(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched,
                                             const std::vector<std::int64_t>& key_frames, std::size_t max_chunks) {
  // The key frame at or before a frame: -1 before the first one.
  auto picture_group = [&](std::int64_t frame) {
    return std::upper_bound(key_frames.begin(), key_frames.end(), frame) - key_frames.begin() - 1;
  };
  std::vector<StretchedGroup> groups;
  std::ptrdiff_t current = 0;
  for (std::size_t k = 0; k < stretched.size(); ++k) {
    const timeline::TimelineChunk& c = plan.chunks()[stretched[k]];
    const std::ptrdiff_t group = picture_group(c.source_start_frame());
    const bool joins = !key_frames.empty() && !groups.empty() && group == current &&
                       picture_group(c.source_end_frame() - 1) == group &&
                       groups.back().last - groups.back().first < max_chunks;
    if (joins) {
      groups.back().last = k + 1;
    } else {
      groups.push_back({k, k + 1});
    }
    // A chunk across a key frame stays alone: its own seek is no later.
    current = picture_group(c.source_end_frame() - 1) == group ? group : -2;
  }
  return groups;
}

std::vector<SourceBatch> source_batches(std::size_t chunk_count, std::size_t batch_size) {
  std::vector<SourceBatch> batches;
  for (std::size_t first = 0; first < chunk_count; first += batch_size) {
    batches.push_back({first, std::min(chunk_count, first + batch_size)});
  }
  return batches;
}

std::string source_batch_filter(const timeline::TimelinePlan& plan, const SourceBatch& batch, std::string_view colour_chain) {
  const auto& chunks = plan.chunks();
  std::string filter;
  if (!colour_chain.empty()) filter = std::string(colour_chain) + ",";
  filter += sealed_source_filter(plan.source_total_frames(), plan.fps());
  filter += ",trim=start_frame=" + std::to_string(chunks[batch.first].source_start_frame()) +
            ":end_frame=" + std::to_string(chunks[batch.last - 1].source_end_frame()) + ",";
  filter += restarted_chain(plan.fps());
  return filter;
}

std::vector<std::int64_t> batch_boundaries(const timeline::TimelinePlan& plan, const SourceBatch& batch) {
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

std::optional<SourceAnchor> source_anchor_from_report(const Json& report) {
  if (!report.is_object()) return std::nullopt;
  const Json& frames = pyjson::member_or_null(report, "frames");
  const Json& streams = pyjson::member_or_null(report, "streams");
  if (!frames.is_array() || frames.empty() || !streams.is_array() || streams.empty()) return std::nullopt;
  const std::optional<std::int64_t> pts = pyjson::to_int(pyjson::member_or_null(frames[0], "best_effort_timestamp"));
  const Json& base = pyjson::member_or_null(streams[0], "time_base");
  if (!pts || !base.is_string()) return std::nullopt;
  const std::optional<mpq_class> tb = media::parse_fraction(base.get<std::string>());
  if (!tb || *tb <= 0) return std::nullopt;
  double container_start = 0.0;
  const Json& format = pyjson::member_or_null(report, "format");
  if (format.is_object()) {
    if (std::optional<double> start = pyjson::to_float(pyjson::member_or_null(format, "start_time"))) {
      if (std::isfinite(*start)) container_start = *start;
    }
  }
  const double first = media::fraction_to_double(mpq_class(*pts) * *tb);
  return SourceAnchor{*pts, first - container_start, tb->get_num().get_si(), tb->get_den().get_si()};
}

std::optional<SourceAnchor> probe_source_anchor(const std::string& video_path) {
  try {
    const auto r = media::run_tool(media::tool_command(
        media::Tool::Ffprobe, {"-v", "error", "-select_streams", "v:0", "-read_intervals", ANCHOR_PACKETS,
                               "-show_entries", "frame=best_effort_timestamp:stream=time_base:format=start_time",
                               "-of", "json", paths::abspath(video_path)}));
    if (r.exit_code != 0) return std::nullopt;
    return source_anchor_from_report(pyjson::loads(r.stdout_text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string anchored_source_filter(std::int64_t first_pts, std::int64_t source_frames, std::int64_t fps) {
  const std::string f = std::to_string(fps);
  const std::string shift = first_pts >= 0 ? "-" + std::to_string(first_pts) : "+" + std::to_string(-first_pts);
  return "setpts=PTS" + shift + ",fps=fps=" + f +
         ":start_time=0:round=near,tpad=stop=-1:stop_mode=clone,trim=end_frame=" + std::to_string(source_frames) +
         ",settb=expr=1/" + f + ",setpts=N";
}

std::vector<std::string> seeked_input_arguments(const std::string& video_path, const SourceAnchor& anchor,
                                                std::int64_t first_frame, std::int64_t fps,
                                                std::optional<std::int64_t> decoder_threads) {
  std::vector<std::string> args = {"-copyts", "-noaccurate_seek"};
  const double seek =
      anchor.lead_seconds + static_cast<double>(first_frame - 2) / static_cast<double>(fps) - 0.5;
  if (seek > 0.0) args.insert(args.end(), {"-ss", num::format_fixed(std::floor(seek * 1e6) / 1e6, 6)});
  if (decoder_threads) args.insert(args.end(), {"-threads", std::to_string(*decoder_threads)});
  args.insert(args.end(), {"-i", paths::abspath(video_path)});
  return args;
}

std::int64_t skippable_frames(const SourceAnchor& anchor, std::int64_t first_frame, std::int64_t fps) {
  if (anchor.time_base_num <= 0 || anchor.time_base_den <= 0 || anchor.time_base_den % (fps * anchor.time_base_num) != 0) {
    return 0;
  }
  // The seek point lies two frames and half a second before first_frame on
  // the sealed clock (see seeked_input_arguments); its key frame is no later.
  return std::max<std::int64_t>(0, first_frame - 2 - fps / 2);
}

std::string seeked_range_filter(const timeline::TimelinePlan& plan, const SourceAnchor& anchor, std::int64_t first_frame,
                                std::int64_t end_frame, std::string_view colour_chain) {
  return seeked_cut(plan, anchor, first_frame, end_frame, colour_chain) + "," + restarted_chain(plan.fps());
}

std::vector<std::size_t> stretched_chunk_positions(const timeline::TimelinePlan& plan) {
  std::vector<std::size_t> positions;
  const auto& chunks = plan.chunks();
  for (std::size_t p = 0; p < chunks.size(); ++p) {
    if (chunks[p].kind() == timeline::ChunkKind::cue && chunks[p].target_frames() > chunks[p].source_frames()) {
      positions.push_back(p);
    }
  }
  return positions;
}

std::string rendered_clip_name(std::size_t position) { return "rendered_" + padded(position, 5) + ".mp4"; }

std::vector<std::string> encode_stretched_chunks(const media::RenderSettings& render, const std::string& video_path,
                                                 const timeline::TimelinePlan& plan, const SourceAnchor& anchor,
                                                 std::string_view mode, const std::string& work_dir,
                                                 const std::function<void(std::size_t)>& progress,
                                                 std::size_t max_group) {
  const auto& chunks = plan.chunks();
  const std::vector<std::size_t> stretched = stretched_chunk_positions(plan);
  std::vector<std::string> clips;
  for (std::size_t p : stretched) clips.push_back(paths::abspath(paths::join(work_dir, rendered_clip_name(p))));

  const std::vector<StretchedGroup> groups =
      stretched_groups(plan, stretched,
                       stretched.size() > 1 && max_group > 1 ? probe_key_frames(video_path, anchor, plan.fps())
                                                             : std::vector<std::int64_t>(),
                       max_group);
  const std::int64_t budget = media::render_performance_config(render).threads;
  const std::int64_t workers =
      std::max<std::int64_t>(1, std::min<std::int64_t>(budget, static_cast<std::int64_t>(groups.size())));
  const std::int64_t threads_each = std::max<std::int64_t>(1, budget / workers);

  std::vector<char> done(chunks.size(), 1);
  for (std::size_t p : stretched) done[p] = 0;
  std::mutex mutex;
  std::size_t cursor = 0;
  auto publish = [&] {
    while (cursor < chunks.size() && done[cursor]) progress(cursor++);
  };
  {
    std::lock_guard<std::mutex> lock(mutex);
    publish();
  }
  const std::optional<tasks::OrderedTaskFailure> failure =
      tasks::run_ordered_tasks(groups.size(), workers, [&](std::size_t g) {
        const StretchedGroup& group = groups[g];
        encode_stretched_group(render, video_path, plan, anchor, &stretched[group.first], &clips[group.first],
                               group.last - group.first, mode, threads_each);
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t k = group.first; k < group.last; ++k) done[stretched[k]] = 1;
        publish();
      });
  if (failure) {
    for (std::size_t k = groups[failure->index].last; k < clips.size(); ++k) {
      const auto st = fs::lstat(clips[k]);
      if (st && !st->is_dir) fs::remove_file(clips[k]);
    }
    std::rethrow_exception(failure->error);
  }
  return clips;
}

std::string source_batch_line(std::size_t number, std::size_t batch_count, std::size_t chunks) {
  return "[Timeline] Source segment batch " + std::to_string(number) + "/" + std::to_string(batch_count) + " (" +
         std::to_string(chunks) + " chunks)";
}

std::vector<std::string> encode_normalized_source_segments(const media::RenderSettings& render,
                                                           const std::string& video_path, const timeline::TimelinePlan& plan,
                                                           const std::string& work_dir, bool force_bt709) {
  const std::string colour_chain = force_bt709 ? interpolation::rife_source_color_filter(video_path) : std::string();
  return encode_normalized_source_segments_with(render, video_path, plan, work_dir, colour_chain, force_bt709);
}

std::vector<std::string> encode_normalized_source_segments_with(const media::RenderSettings& render,
                                                                const std::string& video_path, const timeline::TimelinePlan& plan,
                                                                const std::string& work_dir,
                                                                std::string_view colour_chain, bool colour_tags) {
  const std::vector<SourceBatch> batches = source_batches(plan.chunks().size());
  // Later batches start near their own first frame instead of decoding the
  // whole source before it.
  const std::optional<SourceAnchor> anchor =
      batches.size() > 1 ? probe_source_anchor(video_path) : std::optional<SourceAnchor>();
  std::vector<std::string> clips;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const SourceBatch& batch = batches[b];
    const std::size_t count = batch.last - batch.first;
    const std::string prefix = paths::abspath(paths::join(work_dir, "source_" + padded(b + 1, 4) + "_"));
    std::vector<std::string> args;
    if (b > 0 && anchor) {
      const std::int64_t first = plan.chunks()[batch.first].source_start_frame();
      args = common_arguments(
          render, seeked_input_arguments(video_path, *anchor, first, plan.fps()),
          seeked_range_filter(plan, *anchor, first, plan.chunks()[batch.last - 1].source_end_frame(), colour_chain),
          colour_tags);
    } else {
      args = common_arguments(render, {"-i", paths::abspath(video_path)},
                              source_batch_filter(plan, batch, colour_chain), colour_tags);
    }
    runtime::print_line(source_batch_line(b + 1, batches.size(), count));
    if (count == 1) {
      args.push_back(prefix + "00000.mp4");
      media::run_ffmpeg_command(render, args, "统一源帧生成");
    } else {
      const std::vector<std::int64_t> boundaries = batch_boundaries(plan, batch);
      std::string frames;
      for (std::size_t i = 0; i < boundaries.size(); ++i) frames += (i ? "," : "") + std::to_string(boundaries[i]);
      args.insert(args.end(), {"-force_key_frames", key_frame_times(boundaries, plan.fps()), "-f", "segment",
                               "-segment_format", "mp4", "-segment_frames", frames, "-reset_timestamps", "1",
                               prefix + "%05d.mp4"});
      media::run_ffmpeg_command(render, args, "统一源帧切片");
    }
    for (std::size_t k = 0; k < count; ++k) clips.push_back(prefix + padded(k, 5) + ".mp4");
  }
  if (clips.size() != plan.chunks().size()) throw RuntimeError("源视频切片数量不一致");
  for (const std::string& clip : clips) {
    if (!usable_clip(clip)) throw RuntimeError("源视频切片数量不一致");
  }
  return clips;
}

void encode_normalized_chunk(const media::RenderSettings& render, const std::string& input_path,
                             std::int64_t source_frames, std::int64_t target_frames, const std::string& output_path,
                             std::string_view mode, std::int64_t fps) {
  std::vector<std::string> args =
      common_arguments(render, {"-i", paths::abspath(input_path)},
                       cfr_chunk_transform_filter(source_frames, target_frames, mode, fps), false);
  args.push_back(paths::abspath(output_path));
  media::run_ffmpeg_command(render, args, "分片视频帧变换编码");
  media::assert_exact_video_contract(output_path, target_frames, fps);
}

}  // namespace tvl::merge
