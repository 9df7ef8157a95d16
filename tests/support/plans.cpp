/*
 * Turns a short list of frame counts into a full timeline plan by laying the chunks end to end on
 * two running clocks, one for source frames and one for output frames. The final clock values
 * become the plan's totals, so chunks and totals agree by construction. Cues are passed through
 * without being matched to the chunks, and planned_cue makes one from sample positions, with fixed
 * values for the source and visual frames.
 */
#include "support/plans.hpp"

namespace tvl::test {

tvl::timeline::TimelinePlan plan_of(const std::vector<ChunkSpec>& specs, std::int64_t fps, std::vector<tvl::timeline::PlannedCue> cues) {
  std::vector<tvl::timeline::TimelineChunk> chunks;
  std::int64_t source = 0;
  std::int64_t output = 0;
  for (const ChunkSpec& s : specs) {
    const double f = static_cast<double>(fps);
    // At 30 fps, specs {30, 30} and {30, 45} give a gap on source and output frames 0 to 30, then
    // a cue on source 30 to 60 and output 30 to 75 with stretch_frames 15. A target below its
    // source is still a gap, with a negative stretch.
    chunks.emplace_back(tvl::timeline::TimelineChunk::Fields{
        .kind = s.target > s.source ? tvl::timeline::ChunkKind::cue : tvl::timeline::ChunkKind::gap,
        .source_start = static_cast<double>(source) / f,
        .source_end = static_cast<double>(source + s.source) / f,
        .source_start_frame = source,
        .source_end_frame = source + s.source,
        .output_start_frame = output,
        .output_end_frame = output + s.target,
        .cue_index = std::nullopt,
        .stretch_frames = s.target - s.source});
    source += s.source;
    output += s.target;
  }
  // Integer division: 1470 at 30 fps, 1764 at 25. The rate must be nonzero and divide 44100 for
  // total_samples to be exact.
  const std::int64_t samples_per_frame = 44100 / fps;
  return tvl::timeline::TimelinePlan(tvl::timeline::TimelinePlan::Fields{.fps = fps,
                                           .sample_rate = 44100,
                                           .video_duration = static_cast<double>(source) / static_cast<double>(fps),
                                           .source_total_frames = source,
                                           .chunks = std::move(chunks),
                                           .cues = std::move(cues),
                                           .total_frames = output,
                                           .total_samples = output * samples_per_frame,
                                           .guard_frames = 2,
                                           .max_leading_borrow_frames = 15});
}

tvl::timeline::PlannedCue planned_cue(std::int64_t index, std::int64_t audio_start_sample, std::int64_t audio_end_sample,
                       std::string text) {
  // The divisor 1470 is 44100 / 30, so the frames assume 30 fps: samples 2940 to 5880 become
  // frames 2 to 4, and a position inside a frame rounds down.
  return tvl::timeline::PlannedCue(tvl::timeline::PlannedCue::Fields{.index = index,
                                       .source_start = 0.0,
                                       .source_end = 1.0,
                                       .source_start_frame = 0,
                                       .source_end_frame = 30,
                                       .visual_start_frame = 0,
                                       .visual_end_frame = 30,
                                       .audio_start_frame = audio_start_sample / 1470,
                                       .audio_end_frame = audio_end_sample / 1470,
                                       .audio_start_sample = audio_start_sample,
                                       .audio_end_sample = audio_end_sample,
                                       .audio_samples = audio_end_sample - audio_start_sample,
                                       .leading_borrow_frames = 0,
                                       .stretch_frames = 0,
                                       .text = std::move(text)});
}

}  // namespace tvl::test
