// The clock checks every finished timeline plan must pass. They run in a
// fixed order and stop at the first failure, so the message a caller sees
// when several relations break at once is always the same. Arithmetic is
// done in 128 bits so that no hand-built plan can make a check wrap.
#include <string>

#include "timeline/render_timeline_detail.hpp"

namespace tvl::timeline::timeline_detail {

// Recomputes the relations between a plan's frame, sample and seconds clocks and throws
// TimelineInvariantError when one does not hold. check_clocks goes first because it proves the
// divisors positive and yields the samples per frame that check_cues uses to turn audio lengths
// into frames. check_cues walks the cues with a running source position and a running stretch, and
// the final stretch is what check_output_length compares with the output length. check_chunks then
// walks the video chunks with its own two cursors and matches them to the cues already checked.
void invariant(bool condition, const char* message) {
  if (!condition) throw TimelineInvariantError(message);
}

// Serves messages put together at run time. Such a message is built before the condition is looked
// at, so callers test the condition themselves and pass false, which spares a passing plan the
// string work.
void invariant(bool condition, const std::string& message) {
  if (!condition) throw TimelineInvariantError(message);
}

namespace {

using i128 = __int128;

// C++ division truncates toward zero, so only a positive numerator with a remainder needs the
// extra one: 1601 / 1600 gives 1 and becomes 2, while -1601 / 1600 gives -1, already the ceiling.
// The denominator must be positive, which check_clocks ensures for samples_per_frame.
i128 ceil_div_wide(i128 numerator, i128 denominator) {
  i128 q = numerator / denominator;
  if (numerator % denominator != 0 && numerator > 0) ++q;
  return q;
}

i128 wide_max(i128 a, i128 b) { return a < b ? b : a; }

// Quoted form of a chunk kind: the text between single quotes, or the
// bare number for a value outside the enumeration.
std::string kind_repr(ChunkKind kind) {
  std::string_view text = chunk_kind_text(kind);
  if (text.empty()) return std::to_string(static_cast<int>(kind));
  return "'" + std::string(text) + "'";
}

}  // namespace

namespace {

// The plan's own clocks; answers the samples in one frame.
i128 check_clocks(const TimelinePlan& plan) {
  // Must come before the remainder and division below, which would divide by zero at fps 0.
  invariant(plan.fps() > 0, "fps must be positive");
  invariant(plan.sample_rate() > 0, "sample_rate must be positive");
  // Each frame boundary has to fall on a whole sample. 48000 at 30 fps gives 1600 per frame; 44100
  // at 24 fps leaves a remainder of 12 and is refused.
  invariant(plan.sample_rate() % plan.fps() == 0, "non-integral samples per frame");
  const i128 samples_per_frame = plan.sample_rate() / plan.fps();
  invariant(plan.source_total_frames() > 0, "source timeline must not be empty");
  invariant(plan.total_frames() >= plan.source_total_frames(), "output shortened source");
  // Both factors are widened before the multiplication. 300 frames at 1600 samples per frame must
  // give exactly 480000 samples.
  invariant(static_cast<i128>(plan.total_samples()) ==
                static_cast<i128>(plan.total_frames()) * samples_per_frame,
            "total sample clock disagrees with total frame clock");
  return samples_per_frame;
}

// One cue's own clocks: its source span, the accumulated output clock, its
// audio span in frames and samples. Every clock field is a plain integer by
// the field types of PlannedCue.
void check_cue_clocks(const TimelinePlan& plan, const PlannedCue& cue, i128 samples_per_frame,
                      i128 source_cursor, i128 accumulated_stretch) {
  const std::int64_t fps = plan.fps();
  const i128 source_start_frame = cue.source_start_frame();
  const i128 source_end_frame = cue.source_end_frame();
  const i128 visual_start_frame = cue.visual_start_frame();
  const i128 audio_start_frame = cue.audio_start_frame();
  const i128 audio_start_sample = cue.audio_start_sample();
  const i128 audio_samples = cue.audio_samples();
  const i128 leading_borrow = cue.leading_borrow_frames();
  const i128 stretch = cue.stretch_frames();
  const i128 source_frames = source_end_frame - source_start_frame;

  // source_cursor is the end of the previous cue, or 0 for the first. A gap or a touching boundary
  // passes; an overlap, a cue out of order or a negative first start does not.
  invariant(source_start_frame >= source_cursor, "overlapping source cues");
  invariant(source_end_frame > source_start_frame, "empty source cue");
  invariant(source_end_frame <= plan.source_total_frames(), "cue past source end");
  // The seconds are compared for equality with no tolerance, so they have to be derived from the
  // same frame numbers and fps through exact_ratio.
  invariant(cue.source_start() == exact_ratio(cue.source_start_frame(), fps) &&
                cue.source_end() == exact_ratio(cue.source_end_frame(), fps),
            "cue source seconds disagree with frame boundaries");
  invariant(stretch >= 0, "negative stretch");
  invariant(leading_borrow >= 0, "negative leading borrow");
  invariant(leading_borrow <= plan.max_leading_borrow_frames(), "leading borrow exceeds configured cap");
  // accumulated_stretch covers earlier cues only; a cue's own stretch moves its end, not its
  // start. With 12 frames added so far, source frame 100 must appear at output frame 112.
  invariant(visual_start_frame == source_start_frame + accumulated_stretch,
            "cue visual start is off the accumulated output clock");
  invariant(static_cast<i128>(cue.visual_end_frame()) - visual_start_frame == source_frames + stretch,
            "cue visual target does not equal source plus stretch");
  // A borrow pulls only the sound earlier; the picture stays at visual_start_frame.
  invariant(audio_start_frame == visual_start_frame - leading_borrow,
            "cue audio start disagrees with leading borrow");
  // The frame span rounds up to cover a partly used last frame: 1601 samples at 1600 per frame
  // take 2 frames.
  invariant(static_cast<i128>(cue.audio_end_frame()) - audio_start_frame ==
                ceil_div_wide(audio_samples, samples_per_frame),
            "cue audio frame span is wrong");
  // Audio starts exactly on a frame boundary, but the check below lets it end on any sample, so
  // the end sample may lie inside the last audio frame.
  invariant(audio_start_sample == audio_start_frame * samples_per_frame,
            "cue audio sample start is not on its frame boundary");
  invariant(static_cast<i128>(cue.audio_end_sample()) == audio_start_sample + audio_samples,
            "cue exact audio sample length was not preserved");
  invariant(audio_start_frame >= 0, "cue audio starts before output");
}

// One cue against its neighbours: the trailing-then-leading borrowing
// policy, the real source gap before it, and the previous cue's audio.
void check_cue_neighbours(const TimelinePlan& plan, const PlannedCue& cue, const PlannedCue* previous,
                          const PlannedCue* next, i128 samples_per_frame) {
  const i128 source_frames = static_cast<i128>(cue.source_end_frame()) - cue.source_start_frame();
  const i128 expected_audio_frames = ceil_div_wide(cue.audio_samples(), samples_per_frame);
  const i128 leading_borrow = cue.leading_borrow_frames();
  const i128 audio_start_frame = cue.audio_start_frame();
  // The last cue has no successor, so the frames up to the end of the source count as its trailing
  // gap.
  const i128 next_source_start = next != nullptr ? static_cast<i128>(next->source_start_frame())
                                                 : static_cast<i128>(plan.source_total_frames());
  // The next cue's overlap test has not run yet, so this can be negative here; such a plan is then
  // refused when the loop reaches that next cue.
  const i128 trailing_gap = next_source_start - cue.source_end_frame();
  const i128 overflow = wide_max(0, expected_audio_frames - source_frames);
  const i128 remaining_after_trailing = wide_max(0, overflow - trailing_gap);
  // Audio beyond the source span uses the trailing gap first, then the borrow, and stretch takes
  // the rest. With 40 source frames, 50 audio frames and a trailing gap of 6, overflow is 10 and 4
  // remain; a borrow of 3 requires a stretch of 1.
  invariant(cue.stretch_frames() == remaining_after_trailing - leading_borrow,
            "cue stretch does not follow trailing/leading borrowing policy");
  if (leading_borrow != 0)
    invariant(overflow > trailing_gap, "leading gap was borrowed before trailing gap was exhausted");

  const i128 previous_source_end = previous == nullptr ? 0 : static_cast<i128>(previous->source_end_frame());
  // Measured on the source clock, where stretch added to earlier cues cannot make the gap look
  // larger. For the first cue it starts at frame 0.
  const i128 real_leading_gap = static_cast<i128>(cue.source_start_frame()) - previous_source_end;
  invariant(leading_borrow <= real_leading_gap, "leading borrow crosses the real source gap");
  if (previous != nullptr) {
    invariant(audio_start_frame >= previous->visual_end_frame(), "cue audio crosses the previous source cue end");
    // The guard binds only audio that was moved earlier. If the previous audio ends at frame 200
    // and the guard is 3, borrowed audio may start from 203, while audio without a borrow may
    // start at 200.
    if (leading_borrow != 0)
      invariant(audio_start_frame >= static_cast<i128>(previous->audio_end_frame()) + plan.guard_frames(),
                "borrowed leading audio violates the inter-cue guard");
    invariant(audio_start_frame >= previous->audio_end_frame(), "planned cue audio overlaps previous cue audio");
  }
}

// Every cue in order; answers the stretch they add up to.
i128 check_cues(const TimelinePlan& plan, i128 samples_per_frame) {
  const auto& cues = plan.cues();
  KeyRange cue_keys;
  // The table is built from the range of its keys, so all indexes are gathered in a pass of their
  // own before the first insert.
  for (const PlannedCue& cue : cues) cue_keys.add(cue.index());
  IndexTable<bool> indexes(cue_keys);
  i128 source_cursor = 0;
  i128 accumulated_stretch = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const PlannedCue& cue = cues[i];
    // The table is used as a set: the stored true is never read, and a refused insert means the
    // index was seen before.
    if (!indexes.insert(cue.index(), true)) invariant(false, "duplicate planned cue " + std::to_string(cue.index()));
    check_cue_clocks(plan, cue, samples_per_frame, source_cursor, accumulated_stretch);
    check_cue_neighbours(plan, cue, i > 0 ? &cues[i - 1] : nullptr, i + 1 < cues.size() ? &cues[i + 1] : nullptr,
                         samples_per_frame);
    // Added after the checks so that a cue is measured against the stretch of earlier cues only.
    // With stretches 0, 5 and 3, the third cue is checked against 5 and the function returns 8.
    accumulated_stretch += cue.stretch_frames();
    source_cursor = cue.source_end_frame();
  }
  return accumulated_stretch;
}

// The output length and every cue's ends inside it.
void check_output_length(const TimelinePlan& plan, i128 accumulated_stretch) {
  // Stretch is the one thing that may lengthen the output: 900 source frames with 8 frames of
  // stretch must give 908.
  invariant(static_cast<i128>(plan.total_frames()) ==
                static_cast<i128>(plan.source_total_frames()) + accumulated_stretch,
            "total frames disagree with accumulated stretch");
  for (const PlannedCue& cue : plan.cues()) {
    invariant(cue.visual_end_frame() <= plan.total_frames(), "visual cue past output end");
    invariant(cue.audio_end_frame() <= plan.total_frames(), "audio cue past output end");
    invariant(cue.audio_end_sample() <= plan.total_samples(), "audio samples past output end");
  }
}

// One chunk's own spans; a cue chunk is recorded in `cue_chunks`.
void check_chunk(const TimelinePlan& plan, const TimelineChunk& chunk, i128 source_cursor, i128 output_cursor,
                 IndexTable<const TimelineChunk*>& cue_chunks) {
  const ChunkKind kind = chunk.kind();
  const bool known = kind == ChunkKind::gap || kind == ChunkKind::cue || kind == ChunkKind::tail;
  // Tested first because the branch below treats whatever is not a cue as a gap or tail, so an
  // out-of-range value would otherwise pass as one of those.
  if (!known) invariant(false, "invalid chunk kind " + kind_repr(kind));
  const std::int64_t fps = plan.fps();
  const i128 source_frames = static_cast<i128>(chunk.source_end_frame()) - chunk.source_start_frame();
  const i128 target_frames = static_cast<i128>(chunk.output_end_frame()) - chunk.output_start_frame();
  // Chunks need equality where cues allow a gap, because a hole here would be video that no chunk
  // covers.
  invariant(chunk.source_start_frame() == source_cursor, "source chunks are not contiguous");
  invariant(chunk.output_start_frame() == output_cursor, "output chunks are not contiguous");
  invariant(source_frames > 0, "empty source chunk");
  invariant(target_frames > 0, "empty output chunk");
  invariant(chunk.source_start() == exact_ratio(chunk.source_start_frame(), fps) &&
                chunk.source_end() == exact_ratio(chunk.source_end_frame(), fps),
            "chunk seconds disagree with source frames");
  if (kind == ChunkKind::cue) {
    invariant(chunk.cue_index().has_value(), "cue chunk has no cue index");
    invariant(!cue_chunks.contains(*chunk.cue_index()), "duplicate cue chunk");
    invariant(target_frames == source_frames + chunk.stretch_frames(),
              "cue chunk target does not equal source plus stretch");
    // Keeps a pointer into the chunk list, not a copy. The table lives only inside check_chunks,
    // while that list is still in scope.
    cue_chunks.insert(*chunk.cue_index(), &chunk);
  } else {
    invariant(!chunk.cue_index().has_value(), "non-cue chunk carries cue index");
    invariant(chunk.stretch_frames() == 0, "gap/tail chunk was stretched");
    invariant(target_frames == source_frames, "gap/tail changed duration");
  }
}

// The chunks tile both clocks, and every cue has the one chunk that agrees
// with it.
void check_chunks(const TimelinePlan& plan) {
  const auto& chunks = plan.chunks();
  KeyRange chunk_keys;
  for (const TimelineChunk& chunk : chunks)
    if (chunk.cue_index().has_value()) chunk_keys.add(*chunk.cue_index());
  IndexTable<const TimelineChunk*> cue_chunks(chunk_keys);
  i128 source_cursor = 0;
  i128 output_cursor = 0;
  for (const TimelineChunk& chunk : chunks) {
    check_chunk(plan, chunk, source_cursor, output_cursor, cue_chunks);
    source_cursor = chunk.source_end_frame();
    output_cursor = chunk.output_end_frame();
  }

  // Contiguous chunks starting from 0 that end at the total leave no frame out. An empty chunk
  // list stops at 0 and fails here, since the source length is already known to be positive.
  invariant(source_cursor == plan.source_total_frames(), "chunks do not cover source video");
  invariant(output_cursor == plan.total_frames(), "chunks do not cover output video");
  // Indexes are unique on both sides by now, so equal counts plus a hit for each cue below make
  // the match one to one. A chunk for an index no cue has would show up as a missing cue or a
  // wrong count.
  invariant(cue_chunks.size() == plan.cues().size(), "not every cue has one video chunk");
  for (const PlannedCue& cue : plan.cues()) {
    const TimelineChunk* const* found = cue_chunks.find(cue.index());
    if (found == nullptr) invariant(false, "missing cue chunk " + std::to_string(cue.index()));
    const TimelineChunk& chunk = **found;
    const bool agrees = chunk.source_start_frame() == cue.source_start_frame() &&
                        chunk.source_end_frame() == cue.source_end_frame() &&
                        chunk.output_start_frame() == cue.visual_start_frame() &&
                        chunk.output_end_frame() == cue.visual_end_frame() &&
                        chunk.stretch_frames() == cue.stretch_frames();
    if (!agrees) invariant(false, "cue chunk " + std::to_string(cue.index()) + " disagrees with planned cue");
  }
}

}  // namespace

void validate_plan(const TimelinePlan& plan) {
  const i128 samples_per_frame = check_clocks(plan);
  const i128 accumulated_stretch = check_cues(plan, samples_per_frame);
  check_output_length(plan, accumulated_stretch);
  // Runs after check_cues because the count comparison inside it relies on cue indexes being free
  // of duplicates.
  check_chunks(plan);
}

}  // namespace tvl::timeline::timeline_detail
