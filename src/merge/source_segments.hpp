#pragma once
// Normalised source clips of the segmented render: one MP4 clip per plan
// chunk, cut from the same sealed source clock as the single-pass render, in
// batches of at most 512 chunks (one ffmpeg run per batch, the segment muxer
// splitting a batch at forced key frames). Clips lie directly in the work
// folder: "source_" + batch (4 digits) + "_" + index (5 digits) + ".mp4".
//
// A decode may start anywhere in the source and still deliver frames of the
// sealed clock: it keeps the file's own timestamps, starts the clock at the
// first frame's timestamp that a decode from the start would see (the
// anchor), and seeks to a key frame before the first frame it needs. The
// first batch decodes from the start; a later batch seeks near its first
// frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "platform/pyjson.hpp"
#include "timeline/render_timeline.hpp"

namespace tvl::merge {

// Chunk positions [first, last) of each batch, in order.
struct SourceBatch {
  std::size_t first = 0;
  std::size_t last = 0;
  bool operator==(const SourceBatch&) const = default;
};
std::vector<SourceBatch> source_batches(std::size_t chunk_count,
                                        std::size_t batch_size = media::SOURCE_SEGMENT_BATCH);

// The batch's filter: colour chain (when given) + "," + sealed source chain
// + ",trim=start_frame=A:end_frame=B," + "setpts=PTS-STARTPTS,settb=expr=1/F,setpts=N".
std::string source_batch_filter(const timeline::TimelinePlan& plan, const SourceBatch& batch, std::string_view colour_chain = "");

// Batch-local boundary frames (the next clip's first frame) and the forced
// key-frame times "0,t1,..." (9 decimals) of a batch of two or more chunks.
std::vector<std::int64_t> batch_boundaries(const timeline::TimelinePlan& plan, const SourceBatch& batch);
std::string key_frame_times(const std::vector<std::int64_t>& boundaries, std::int64_t fps);

// "[Timeline] Source segment batch b/B (n chunks)".
std::string source_batch_line(std::size_t number, std::size_t batch_count, std::size_t chunks);

// Cuts the clips (paths in plan order, one per chunk). With BT.709 forcing
// the source first goes through the colour chain of the frame-interpolation
// colour contract (probed once) and the clips carry BT.709 limited-range tags.
// RuntimeError "源视频切片数量不一致" when a clip is missing or under 1024 bytes.
std::vector<std::string> encode_normalized_source_segments(const media::RenderSettings& render,
                                                           const std::string& video_path, const timeline::TimelinePlan& plan,
                                                           const std::string& work_dir, bool force_bt709 = false);

// The same with a given colour chain (empty: none) and colour tags.
std::vector<std::string> encode_normalized_source_segments_with(const media::RenderSettings& render,
                                                                const std::string& video_path, const timeline::TimelinePlan& plan,
                                                                const std::string& work_dir,
                                                                std::string_view colour_chain, bool colour_tags);

// Where a decode from the start begins: the first decoded frame's
// timestamp (in the stream's time base) and the seconds from the file's
// start time to it. None when the probe cannot tell (the caller then
// decodes from the start). Never throws.
struct SourceAnchor {
  std::int64_t first_pts = 0;
  double lead_seconds = 0.0;  // first frame time minus the container start time
  // The stream's time base; when a frame of the sealed clock is a whole
  // number of its ticks, a seeked decode starts its clock near the seek point
  // instead of filling the frames before it.
  std::int64_t time_base_num = 0;
  std::int64_t time_base_den = 0;
  bool operator==(const SourceAnchor&) const = default;
};
std::optional<SourceAnchor> probe_source_anchor(const std::string& video_path);
// The same from a parsed ffprobe report (frame, stream and format entries).
std::optional<SourceAnchor> source_anchor_from_report(const Json& report);

// The sealed chain of a decode that keeps the file's timestamps: as
// sealed_source_filter, with the clock started at the anchor's first frame.
std::string anchored_source_filter(std::int64_t first_pts, std::int64_t source_frames,
                                   std::int64_t fps = media::ADVANCED_OUTPUT_FPS);

// The input options of a decode whose first needed sealed frame is
// first_frame: "-copyts", "-noaccurate_seek", then "-ss" + seconds when the
// seek point lies after the start (two frames and half a second early, so a
// key frame at or before the frame is found), "-threads" + decoder_threads
// when given, and "-i" + the absolute video path.
std::vector<std::string> seeked_input_arguments(const std::string& video_path, const SourceAnchor& anchor,
                                                std::int64_t first_frame, std::int64_t fps,
                                                std::optional<std::int64_t> decoder_threads = std::nullopt);

// Sealed frames that a decode seeked for first_frame may leave out of its
// clock: the frames before its seek point when a sealed frame is a whole
// number of time-base ticks (the clock then only moves by whole frames, so
// every later frame rounds as before), else 0.
std::int64_t skippable_frames(const SourceAnchor& anchor, std::int64_t first_frame, std::int64_t fps);

// The filter that turns such a decode into frames [first, end) of the
// sealed clock, restarted at 0 on the 1/F clock.
std::string seeked_range_filter(const timeline::TimelinePlan& plan, const SourceAnchor& anchor, std::int64_t first_frame,
                                std::int64_t end_frame, std::string_view colour_chain = "");

// The stretched cue chunks of a plan (kind cue, target above source), by
// position, and the file name "rendered_" + position (5 digits) + ".mp4" of
// an interpolated or re-timed clip.
std::vector<std::size_t> stretched_chunk_positions(const timeline::TimelinePlan& plan);
std::string rendered_clip_name(std::size_t position);

}  // namespace tvl::merge
