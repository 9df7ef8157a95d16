/*
 * Turns a timeline plan into one source clip per chunk by building ffmpeg argument lists and
 * running them batch by batch. The first batch decodes from the start of the source. Later batches
 * use the probed anchor to seek, and their filter shifts timestamps so that frame numbers still
 * mean the same pictures; without an anchor they decode from the start too. In a batch of several
 * chunks, the filter restarts time at 0, and the key-frame times and split frames are counted from
 * that same 0, so all three must change together. Clip paths are worked out from the naming
 * pattern and checked on disk at the end.
 */
#include "merge/source_segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "interpolation/stream_probes.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/media_probe.hpp"
#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "merge/timeline_filters.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::merge {
namespace {

constexpr std::uint64_t MIN_CLIP_BYTES = 1024;

// The width is a minimum: padded(7, 5) gives "00007", while a value with more digits is written in
// full and makes the name longer.
std::string padded(std::size_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*zu", width, value);
  return buf;
}

// The list stops before the output file, so the caller still has to append muxer options and the
// path. Passthrough keeps the frame count the filter produced, where a constant-rate mode could
// repeat or drop frames. The colour options describe the stream as BT.709; the pixel conversion
// itself has to come from the filter.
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

// A failed stat, anything that is not a regular file and a file below the limit all count as
// unusable; exactly 1024 bytes passes.
bool usable_clip(const std::string& path) {
  const auto st = fs::stat(path);
  return st && st->is_regular && st->size >= MIN_CLIP_BYTES;
}

// Packets read for the anchor: enough for a decoder with reordering delay
// to give its first frame.
constexpr const char* ANCHOR_PACKETS = "%+#16";

// Once the time base is 1/fps, setpts=N gives the nth frame the timestamp n, so any gap or offset
// left by an earlier trim disappears. The time base has to be set before N is assigned, because N
// is counted in its ticks.
std::string restarted_chain(std::int64_t fps) {
  return "setpts=PTS-STARTPTS,settb=expr=1/" + std::to_string(fps) + ",setpts=N";
}

// The colour chain, the sealed chain of a decode seeked for `first` and the
// cut of frames [first, end).
std::string seeked_cut(const timeline::TimelinePlan& plan, const SourceAnchor& anchor, std::int64_t first, std::int64_t end,
                       std::string_view colour_chain) {
  // The clock is started at sealed frame `skip` instead of frame 0, so the total and both cut
  // positions shrink by the same amount. With time base 1/15360, 30 fps and frames [1000, 1100),
  // skip is 983, a frame is 512 ticks, shift is 503296 and the cut becomes [17, 117).
  const std::int64_t skip = skippable_frames(anchor, first, plan.fps());
  // skippable_frames answers 0 for an unusable time base, so testing skip first also keeps this
  // division away from a zero numerator. For any other answer it has already checked that the
  // division leaves no remainder.
  const std::int64_t shift = skip == 0 ? 0 : skip * (anchor.time_base_den / (plan.fps() * anchor.time_base_num));
  std::string filter;
  if (!colour_chain.empty()) filter = std::string(colour_chain) + ",";
  filter += anchored_source_filter(anchor.first_pts + shift, plan.source_total_frames() - skip, plan.fps());
  return filter + ",trim=start_frame=" + std::to_string(first - skip) + ":end_frame=" + std::to_string(end - skip);
}

}  // namespace

// 1100 chunks in batches of 512 give [0, 512), [512, 1024) and [1024, 1100); no chunks give no
// batches. batch_size must be above zero, because the loop advances by it.
std::vector<SourceBatch> source_batches(std::size_t chunk_count, std::size_t batch_size) {
  std::vector<SourceBatch> batches;
  for (std::size_t first = 0; first < chunk_count; first += batch_size) {
    batches.push_back({first, std::min(chunk_count, first + batch_size)});
  }
  return batches;
}

// Used for decodes that begin at the start of the source, so plan frame numbers go into the trim
// unchanged. The batch must hold at least one chunk, since its last chunk is read at batch.last -
// 1. The colour chain runs first, on the decoded frames, before the clock repeats or drops any.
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

// The end of the last chunk is left out because the output ends there anyway. Chunks that start at
// 900 and end at 960, 1020 and 1100 give {60, 120}. Splitting by ends alone relies on each chunk
// starting where the previous one ends.
std::vector<std::int64_t> batch_boundaries(const timeline::TimelinePlan& plan, const SourceBatch& batch) {
  const auto& chunks = plan.chunks();
  const std::int64_t origin = chunks[batch.first].source_start_frame();
  std::vector<std::int64_t> boundaries;
  for (std::size_t i = batch.first; i + 1 < batch.last; ++i) boundaries.push_back(chunks[i].source_end_frame() - origin);
  return boundaries;
}

// Boundaries {60, 120} at 30 fps give "0,2.000000000,4.000000000". The segment muxer can begin a
// new file only at a key frame, so these times must name the same frames as -segment_frames.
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
  // Both the timestamp and the time base are required, since the clock shift is written in ticks.
  // A missing or non-finite container start time is tolerated below and counts as 0.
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
  // The product is formed as an exact fraction and turned into a double once. Timestamp 3072 at
  // 1/15360 is 0.2 s; with a container start of 0.1 s the lead is 0.1 s.
  const double first = media::fraction_to_double(mpq_class(*pts) * *tb);
  return SourceAnchor{*pts, first - container_start, tb->get_num().get_si(), tb->get_den().get_si()};
}

std::optional<SourceAnchor> probe_source_anchor(const std::string& video_path) {
  try {
    // The entries requested here are the ones source_anchor_from_report reads, so the two must
    // change together. Stream v:0 is also the one the encodes map, which makes the anchor valid
    // for them.
    const auto r = media::run_tool(media::tool_command(
        media::Tool::Ffprobe, {"-v", "error", "-select_streams", "v:0", "-read_intervals", ANCHOR_PACKETS,
                               "-show_entries", "frame=best_effort_timestamp:stream=time_base:format=start_time",
                               "-of", "json", paths::abspath(video_path)}));
    if (r.exit_code != 0) return std::nullopt;
    return source_anchor_from_report(pyjson::loads(r.stdout_text));
  } catch (const std::exception&) {
    // A tool that cannot be run or a report that cannot be parsed ends here, so a failed probe
    // costs decoding time and not the render.
    return std::nullopt;
  }
}

std::string anchored_source_filter(std::int64_t first_pts, std::int64_t source_frames, std::int64_t fps) {
  const std::string f = std::to_string(fps);
  // The sign is written by hand so that a negative timestamp does not produce a double minus: 900
  // gives "PTS-900" and -512 gives "PTS+512".
  const std::string shift = first_pts >= 0 ? "-" + std::to_string(first_pts) : "+" + std::to_string(-first_pts);
  return "setpts=PTS" + shift + ",fps=fps=" + f +
         ":start_time=0:round=near,tpad=stop=-1:stop_mode=clone,trim=end_frame=" + std::to_string(source_frames) +
         ",settb=expr=1/" + f + ",setpts=N";
}

// These options must stay in front of -i, because ffmpeg applies input options to the next input.
// Keeping the file's timestamps is what lets the anchor place the frames after a seek, and without
// accurate seek the frames from the key frame on are delivered instead of discarded up to the seek
// point.
std::vector<std::string> seeked_input_arguments(const std::string& video_path, const SourceAnchor& anchor,
                                                std::int64_t first_frame, std::int64_t fps,
                                                std::optional<std::int64_t> decoder_threads) {
  std::vector<std::string> args = {"-copyts", "-noaccurate_seek"};
  // ffmpeg counts -ss from the container start time, which is why the lead is added and not the
  // raw first timestamp. With lead 0, frame 1000 and 30 fps this is 32.7666... s.
  const double seek =
      anchor.lead_seconds + static_cast<double>(first_frame - 2) / static_cast<double>(fps) - 0.5;
  // Rounding down to whole microseconds, here 32.766666, keeps the seek from moving later than
  // calculated. A result of zero or less means no seek at all.
  if (seek > 0.0) args.insert(args.end(), {"-ss", num::format_fixed(std::floor(seek * 1e6) / 1e6, 6)});
  if (decoder_threads) args.insert(args.end(), {"-threads", std::to_string(*decoder_threads)});
  args.insert(args.end(), {"-i", paths::abspath(video_path)});
  return args;
}

std::int64_t skippable_frames(const SourceAnchor& anchor, std::int64_t first_frame, std::int64_t fps) {
  // At 30 fps a 1/15360 time base gives 512 whole ticks per frame and passes; 1/1000 does not
  // divide evenly, so nothing is skipped and the clock is filled from frame 0.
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
    // A cue whose target equals its source length is not listed, and neither is a longer chunk of
    // another kind.
    if (chunks[p].kind() == timeline::ChunkKind::cue && chunks[p].target_frames() > chunks[p].source_frames()) {
      positions.push_back(p);
    }
  }
  return positions;
}

std::string rendered_clip_name(std::size_t position) { return "rendered_" + padded(position, 5) + ".mp4"; }

std::string source_batch_line(std::size_t number, std::size_t batch_count, std::size_t chunks) {
  return "[Timeline] Source segment batch " + std::to_string(number) + "/" + std::to_string(batch_count) + " (" +
         std::to_string(chunks) + " chunks)";
}

std::vector<std::string> encode_normalized_source_segments(const media::RenderSettings& render,
                                                           const std::string& video_path, const timeline::TimelinePlan& plan,
                                                           const std::string& work_dir, bool force_bt709) {
  // The chain is worked out once here and then shared by every batch.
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
    // Batch numbers in file names start at 1 while clip indexes start at 0, so the first clip is
    // "source_0001_00000.mp4".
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
    // One chunk has no inner boundary to split at, so the muxer is bypassed and the file gets the
    // name that index 0 of the pattern would have.
    if (count == 1) {
      args.push_back(prefix + "00000.mp4");
      media::run_ffmpeg_command(render, args, "统一源帧生成");
    } else {
      const std::vector<std::int64_t> boundaries = batch_boundaries(plan, batch);
      std::string frames;
      for (std::size_t i = 0; i < boundaries.size(); ++i) frames += (i ? "," : "") + std::to_string(boundaries[i]);
      // The forced key frames and the split frames come from the same boundary list.
      // -reset_timestamps makes each clip start near time 0 instead of at its place in the batch.
      args.insert(args.end(), {"-force_key_frames", key_frame_times(boundaries, plan.fps()), "-f", "segment",
                               "-segment_format", "mp4", "-segment_frames", frames, "-reset_timestamps", "1",
                               prefix + "%05d.mp4"});
      media::run_ffmpeg_command(render, args, "统一源帧切片");
    }
    // Paths are predicted from the naming pattern, not read from the folder; the muxer counts from
    // 0, as k does, which keeps the list in plan order.
    for (std::size_t k = 0; k < count; ++k) clips.push_back(prefix + padded(k, 5) + ".mp4");
  }
  if (clips.size() != plan.chunks().size()) throw RuntimeError("源视频切片数量不一致");
  // The count above compares predicted names, so this is the check that notices a segment ffmpeg
  // did not write. A plan without chunks passes both and returns an empty list.
  for (const std::string& clip : clips) {
    if (!usable_clip(clip)) throw RuntimeError("源视频切片数量不一致");
  }
  return clips;
}

}  // namespace tvl::merge
