#pragma once
// Normalised source clips of the segmented render: one MP4 clip per plan
// chunk, cut from the same sealed source clock as the single-pass render, in
// batches of at most 512 chunks (one ffmpeg run per batch, the segment muxer
// splitting a batch at forced key frames), and the re-encode of one clip to
// its target frame count. Nothing seeks in the source; every batch decodes
// it from the start and keeps its own frame range. Clips lie directly in the
// work folder: "source_" + batch (4 digits) + "_" + index (5 digits) + ".mp4".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/render_constants.hpp"
#include "timeline/render_timeline.hpp"

namespace tvl::merge {

// Chunk positions [first, last) of each batch, in order.
struct SourceBatch {
  std::size_t first = 0;
  std::size_t last = 0;
  bool operator==(const SourceBatch&) const = default;
};
std::vector<SourceBatch> source_batches(std::size_t chunk_count,
                                        std::size_t batch_size = alignment::SOURCE_SEGMENT_BATCH);

// The batch's filter: colour chain (when given) + "," + sealed source chain
// + ",trim=start_frame=A:end_frame=B," + "setpts=PTS-STARTPTS,settb=expr=1/F,setpts=N".
std::string source_batch_filter(const TimelinePlan& plan, const SourceBatch& batch, std::string_view colour_chain = "");

// Batch-local boundary frames (the next clip's first frame) and the forced
// key-frame times "0,t1,..." (9 decimals) of a batch of two or more chunks.
std::vector<std::int64_t> batch_boundaries(const TimelinePlan& plan, const SourceBatch& batch);
std::string key_frame_times(const std::vector<std::int64_t>& boundaries, std::int64_t fps);

// Cuts the clips (paths in plan order, one per chunk). With BT.709 forcing
// the source first goes through the colour chain of the frame-interpolation
// colour contract (probed once) and the clips carry BT.709 limited-range tags.
// RuntimeError "源视频切片数量不一致" when a clip is missing or under 1024 bytes.
std::vector<std::string> encode_normalized_source_segments(const std::string& video_path, const TimelinePlan& plan,
                                                           const std::string& work_dir, bool force_bt709 = false);

// The same with a given colour chain (empty: none) and colour tags.
std::vector<std::string> encode_normalized_source_segments_with(const std::string& video_path,
                                                                const TimelinePlan& plan, const std::string& work_dir,
                                                                std::string_view colour_chain, bool colour_tags);

// Re-encodes one clip to exactly target_frames (frozen or blended) at CRF 12
// and checks its frame count and rate.
void encode_normalized_chunk(const std::string& input_path, std::int64_t source_frames, std::int64_t target_frames,
                             const std::string& output_path, std::string_view mode,
                             std::int64_t fps = alignment::ADVANCED_OUTPUT_FPS);

}  // namespace tvl::merge
