#pragma once
// Timeline plans for render tests, built chunk by chunk, and edited copies
// of timeline records.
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

// A copy of a timeline record (a cue input, a planned cue, a chunk or a
// plan) with the fields that `edit(Fields&)` replaces.
template <class Record, class Edit>
Record with_fields(const Record& record, Edit&& edit) {
  typename Record::Fields fields = record.fields();
  std::forward<Edit>(edit)(fields);
  return Record(std::move(fields));
}

}  // namespace tvl::test
