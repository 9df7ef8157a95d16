#pragma once
// Timeline plans for render tests, built chunk by chunk.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "timeline/render_timeline.hpp"

namespace tvl::test {

// One chunk: `source` frames of the sealed clock filling `target` output
// frames; stretched chunks are cue chunks, the others gaps.
struct ChunkSpec {
  std::int64_t source;
  std::int64_t target;
};

// A plan whose chunks follow each other from frame 0 in the given order,
// with the given planned cues (which need not match the chunks).
tvl::timeline::TimelinePlan plan_of(const std::vector<ChunkSpec>& chunks, std::int64_t fps = 30,
                     std::vector<tvl::timeline::PlannedCue> cues = {});

// A planned cue whose dub audio covers output samples [start, end).
tvl::timeline::PlannedCue planned_cue(std::int64_t index, std::int64_t audio_start_sample, std::int64_t audio_end_sample,
                       std::string text);

}  // namespace tvl::test
