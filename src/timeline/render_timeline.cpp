// Render timeline: the plan records, the planner and the micro speed-up
// planner. The exact arithmetic and the cue quantisation live in
// render_timeline_arithmetic.cpp, the validator in
// render_timeline_validate.cpp.
#include "timeline/render_timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/errors.hpp"
#include "timeline/render_timeline_detail.hpp"

namespace tvl::timeline {

// ---------------------------------------------------------------------------
// Records

std::string_view chunk_kind_text(ChunkKind kind) noexcept {
  // There is no default label, so a compiler can warn when a new kind has no case here.
  switch (kind) {
    case ChunkKind::gap: return "gap";
    case ChunkKind::cue: return "cue";
    case ChunkKind::tail: return "tail";
  }
  return {};
}

// Moves both vectors out of the by-value aggregate into shared const storage, so later copies of
// the plan share them. Nothing is checked here; build_timeline_plan validates the finished object.
TimelinePlan::TimelinePlan(Fields f)
    : fps_(f.fps), sample_rate_(f.sample_rate), video_duration_(f.video_duration),
      source_total_frames_(f.source_total_frames),
      chunks_(std::make_shared<const std::vector<TimelineChunk>>(std::move(f.chunks.value))),
      cues_(std::make_shared<const std::vector<PlannedCue>>(std::move(f.cues.value))),
      total_frames_(f.total_frames), total_samples_(f.total_samples),
      guard_frames_(f.guard_frames), max_leading_borrow_frames_(f.max_leading_borrow_frames) {}

double TimelinePlan::duration() const noexcept {
  // A hand-built plan can carry fps 0. Floating-point division then yields infinity or NaN, where
  // an integer division would be undefined.
  if (fps_ <= 0) return static_cast<double>(total_frames_) / static_cast<double>(fps_);
  return timeline_detail::exact_ratio(total_frames_, fps_);
}

// Copies both sequences in full, so changing the returned aggregate leaves this plan and its
// copies untouched.
TimelinePlan::Fields TimelinePlan::fields() const {
  return {.fps = fps_, .sample_rate = sample_rate_, .video_duration = video_duration_,
          .source_total_frames = source_total_frames_, .chunks = *chunks_, .cues = *cues_,
          .total_frames = total_frames_, .total_samples = total_samples_,
          .guard_frames = guard_frames_, .max_leading_borrow_frames = max_leading_borrow_frames_};
}

bool TimelinePlan::operator==(const TimelinePlan& o) const noexcept {
  // Copies of one plan share their vectors, so the pointer comparison spares them the
  // element-by-element one.
  return fps_ == o.fps_ && sample_rate_ == o.sample_rate_ && video_duration_ == o.video_duration_ &&
         source_total_frames_ == o.source_total_frames_ &&
         (chunks_ == o.chunks_ || *chunks_ == *o.chunks_) &&
         (cues_ == o.cues_ || *cues_ == *o.cues_) && total_frames_ == o.total_frames_ &&
         total_samples_ == o.total_samples_ && guard_frames_ == o.guard_frames_ &&
         max_leading_borrow_frames_ == o.max_leading_borrow_frames_;
}

// ---------------------------------------------------------------------------
// Planner

namespace {

using timeline_detail::ceil_div;
using timeline_detail::ceil_product;
using timeline_detail::checked_add;
using timeline_detail::checked_mul;
using timeline_detail::checked_sub;
using timeline_detail::exact_ratio;
using timeline_detail::validate_nonnegative_seconds;

std::int64_t borrow_cap_frames(std::int64_t max_leading_borrow_ms, std::int64_t fps) {
  // The product is formed in 128 bits because two 64-bit factors can exceed 64 bits. Division
  // rounds down, so the cap never exceeds the given milliseconds: 500 ms is 15 frames at 30 fps,
  // and 12 rather than 12.5 at 25 fps.
  __int128 v = static_cast<__int128>(max_leading_borrow_ms) * fps / 1000;  // both non-negative
  if (v > std::numeric_limits<std::int64_t>::max()) throw ValueError(timeline_detail::kRangeMessage);
  return static_cast<std::int64_t>(v);
}

// What both planners start from once their parameters are checked: the
// source clock and the cues quantised onto it.
struct SourceClock {
  std::int64_t source_total_frames;
  std::int64_t samples_per_frame;
  std::int64_t max_borrow;
  std::vector<timeline_detail::QuantizedCue> quantized;
};

// Checks the video duration, then builds the source clock (fps and
// sample_rate already checked).
SourceClock source_clock(std::span<const TimelineCueInput> cues, double video_duration,
                         std::int64_t fps, std::int64_t sample_rate,
                         std::int64_t max_leading_borrow_ms) {
  const double duration = validate_nonnegative_seconds(video_duration, "video_duration");
  if (duration <= 0.0) throw ValueError("video_duration must be greater than zero");
  // Rounds up so that a partial last frame still counts: 10.01 s at 30 fps is 300.3 frames and
  // becomes 301.
  const std::int64_t source_total_frames = ceil_product(video_duration, fps);
  // Exact only because the callers have already refused a sample rate that fps does not divide:
  // 44100 / 30 gives 1470.
  const std::int64_t samples_per_frame = sample_rate / fps;
  const std::int64_t max_borrow = borrow_cap_frames(max_leading_borrow_ms, fps);
  return {source_total_frames, samples_per_frame, max_borrow,
          timeline_detail::quantize_inputs(cues, duration, source_total_frames, fps)};
}

// The planner's integer parameters, in the order they are reported.
void check_planner_parameters(std::int64_t fps, std::int64_t sample_rate, std::int64_t guard_frames,
                              std::int64_t max_leading_borrow_ms) {
  // This must come before the modulo below, which is undefined for an fps of 0.
  if (fps <= 0) throw ValueError("fps must be a positive integer");
  if (sample_rate <= 0) throw ValueError("sample_rate must be a positive integer");
  // 44100 at 30 fps passes with 1470 samples a frame; at 24 fps it would need 1837.5 and is
  // refused.
  if (sample_rate % fps != 0)
    throw ValueError(
        "sample_rate must be divisible by fps so every frame has an exact integer sample boundary");
  if (guard_frames < 0) throw ValueError("guard_frames must be a non-negative integer");
  if (max_leading_borrow_ms < 0)
    throw ValueError("max_leading_borrow_ms must be a non-negative integer");
}

struct PlannedCues {
  std::vector<PlannedCue> cues;
  // Sum of the stretch of all cues, which is exactly how much longer the output is than the
  // source.
  std::int64_t accumulated_stretch = 0;
};

// Places every quantised cue on the output clock: its overflow first takes
// the trailing source gap, then up to the borrow cap of the leading gap (never
// before the previous cue's picture end or its audio end plus the guard); the
// rest stretches the picture.
PlannedCues plan_cues(SourceClock& clock, std::int64_t fps, std::int64_t guard_frames) {
  // Example at 1470 samples a frame: the first cue covers frames 30..60, the next starts at 65,
  // and the audio has 58800 samples, or 40 frames. Overflow is 10, the trailing gap takes 5, and
  // the other 5 are borrowed, so audio runs 25..65 with no stretch. With a borrow cap of 3, audio
  // runs 27..67, the picture stretches by 2 to end at 62, and the next cue's picture moves to 67.
  const std::int64_t source_total_frames = clock.source_total_frames;
  const std::int64_t samples_per_frame = clock.samples_per_frame;
  const std::int64_t max_borrow = clock.max_borrow;
  std::vector<timeline_detail::QuantizedCue>& quantized = clock.quantized;

  std::vector<PlannedCue> planned;
  planned.reserve(quantized.size());
  std::int64_t accumulated_stretch = 0;
  bool has_previous = false;
  std::int64_t prev_source_end = 0;
  std::int64_t prev_visual_end = 0;
  std::int64_t prev_audio_end = 0;

  for (std::size_t i = 0; i < quantized.size(); ++i) {
    timeline_detail::QuantizedCue& c = quantized[i];
    // The last cue has no successor, so its trailing gap runs to the end of the source.
    const std::int64_t next_start_frame =
        i + 1 < quantized.size() ? quantized[i + 1].source_start_frame : source_total_frames;
    const std::int64_t source_frames = c.source_end_frame - c.source_start_frame;
    const std::int64_t trailing_gap_frames = next_start_frame - c.source_end_frame;
    // A partly filled frame counts as a whole one: 58801 samples at 1470 a frame need 41 frames,
    // not 40.
    const std::int64_t audio_frames = ceil_div(c.audio_samples, samples_per_frame);
    const std::int64_t overflow_frames = std::max<std::int64_t>(0, audio_frames - source_frames);
    const std::int64_t remaining_after_trailing =
        std::max<std::int64_t>(0, overflow_frames - trailing_gap_frames);
    // Every stretch before this cue has pushed its picture later on the output clock by that
    // amount.
    const std::int64_t visual_start_frame = checked_add(c.source_start_frame, accumulated_stretch);
    const std::int64_t real_leading_gap_frames = c.source_start_frame - prev_source_end;
    // The first cue may reach back to frame 0 without a guard. For later cues the guard only
    // limits borrowing: a cue that borrows nothing starts its audio with its picture, even if the
    // previous audio ends right there.
    const std::int64_t earliest_audio_start =
        has_previous ? std::max(prev_visual_end, checked_add(prev_audio_end, guard_frames)) : 0;
    const std::int64_t available_output_leading_frames =
        std::max<std::int64_t>(0, checked_sub(visual_start_frame, earliest_audio_start));
    // Four limits apply at once: the need, the real source gap, the cap, and the room left on the
    // output clock. The source gap alone is not enough, because the previous cue's audio may
    // already run into it.
    const std::int64_t leading_borrow_frames =
        std::min({remaining_after_trailing, real_leading_gap_frames, max_borrow,
                  available_output_leading_frames});
    // Whatever the gaps could not absorb lengthens the picture. This keeps the audio end at or
    // before the next cue's picture start, so neighbouring dubs never overlap.
    const std::int64_t stretch_frames = remaining_after_trailing - leading_borrow_frames;
    const std::int64_t audio_start_frame = visual_start_frame - leading_borrow_frames;
    const std::int64_t audio_end_frame = checked_add(audio_start_frame, audio_frames);
    // Audio starts exactly on a frame boundary, but the end sample uses the true sample count and
    // may fall inside the last audio frame.
    const std::int64_t audio_start_sample = checked_mul(audio_start_frame, samples_per_frame);
    const std::int64_t audio_end_sample = checked_add(audio_start_sample, c.audio_samples);
    const std::int64_t visual_end_frame =
        checked_add(checked_add(visual_start_frame, source_frames), stretch_frames);

    // The seconds are derived again from the frames, so they agree with the frame fields rather
    // than with the caller's raw times. The text is moved out of the quantised cue, which is why
    // the clock arrives by non-const reference and should be placed only once.
    planned.emplace_back(PlannedCue::Fields{
        .index = c.index,
        .source_start = exact_ratio(c.source_start_frame, fps),
        .source_end = exact_ratio(c.source_end_frame, fps),
        .source_start_frame = c.source_start_frame,
        .source_end_frame = c.source_end_frame,
        .visual_start_frame = visual_start_frame,
        .visual_end_frame = visual_end_frame,
        .audio_start_frame = audio_start_frame,
        .audio_end_frame = audio_end_frame,
        .audio_start_sample = audio_start_sample,
        .audio_end_sample = audio_end_sample,
        .audio_samples = c.audio_samples,
        .leading_borrow_frames = leading_borrow_frames,
        .stretch_frames = stretch_frames,
        .text = std::move(c.text),
    });
    // Added only after the cue is recorded, since its own stretch shifts the cues behind it and
    // not its own start.
    accumulated_stretch = checked_add(accumulated_stretch, stretch_frames);
    has_previous = true;
    prev_source_end = c.source_end_frame;
    prev_visual_end = visual_end_frame;
    prev_audio_end = audio_end_frame;
  }

  return {std::move(planned), accumulated_stretch};
}

// The gap, cue and tail chunks that tile both clocks.
std::vector<TimelineChunk> plan_chunks(const std::vector<PlannedCue>& planned, std::int64_t source_total_frames,
                                       std::int64_t fps) {
  std::vector<TimelineChunk> chunks;
  // Upper bound: a gap and a cue chunk for each cue, plus one tail.
  chunks.reserve(planned.size() * 2 + 1);
  // Both cursors mark where the last chunk ended, and each new chunk starts there, so neither
  // clock gets a hole or an overlap. The output cursor runs ahead of the source cursor by the
  // stretch so far, which matches visual_start_frame in plan_cues.
  std::int64_t source_cursor = 0;
  std::int64_t output_cursor = 0;
  for (const PlannedCue& cue : planned) {
    // A cue that starts right at the cursor gets no gap chunk, so no empty gap is emitted.
    if (cue.source_start_frame() > source_cursor) {
      const std::int64_t gap_frames = cue.source_start_frame() - source_cursor;
      const std::int64_t output_end = checked_add(output_cursor, gap_frames);
      chunks.emplace_back(TimelineChunk::Fields{
          .kind = ChunkKind::gap,
          .source_start = exact_ratio(source_cursor, fps),
          .source_end = exact_ratio(cue.source_start_frame(), fps),
          .source_start_frame = source_cursor,
          .source_end_frame = cue.source_start_frame(),
          .output_start_frame = output_cursor,
          .output_end_frame = output_end,
          .cue_index = std::nullopt,
          .stretch_frames = 0,
      });
      output_cursor = output_end;
    }
    // Only cue chunks change length: 30 source frames with a stretch of 2 become 32 output frames.
    // Borrowing does not appear here because it moves audio, not pictures.
    const std::int64_t cue_target_frames = checked_add(cue.source_frames(), cue.stretch_frames());
    const std::int64_t output_end = checked_add(output_cursor, cue_target_frames);
    chunks.emplace_back(TimelineChunk::Fields{
        .kind = ChunkKind::cue,
        .source_start = cue.source_start(),
        .source_end = cue.source_end(),
        .source_start_frame = cue.source_start_frame(),
        .source_end_frame = cue.source_end_frame(),
        .output_start_frame = output_cursor,
        .output_end_frame = output_end,
        .cue_index = cue.index(),
        .stretch_frames = cue.stretch_frames(),
    });
    source_cursor = cue.source_end_frame();
    output_cursor = output_end;
  }
  // With no cues the cursor is still 0, so the whole source becomes one tail chunk. A last cue
  // ending at the final source frame leaves no tail.
  if (source_cursor < source_total_frames) {
    const std::int64_t tail_frames = source_total_frames - source_cursor;
    chunks.emplace_back(TimelineChunk::Fields{
        .kind = ChunkKind::tail,
        .source_start = exact_ratio(source_cursor, fps),
        .source_end = exact_ratio(source_total_frames, fps),
        .source_start_frame = source_cursor,
        .source_end_frame = source_total_frames,
        .output_start_frame = output_cursor,
        .output_end_frame = checked_add(output_cursor, tail_frames),
        .cue_index = std::nullopt,
        .stretch_frames = 0,
    });
  }

  return chunks;
}

}  // namespace

TimelinePlan build_timeline_plan(std::span<const TimelineCueInput> cues, double video_duration,
                                 std::int64_t fps, std::int64_t sample_rate,
                                 std::int64_t guard_frames, std::int64_t max_leading_borrow_ms) {
  check_planner_parameters(fps, sample_rate, guard_frames, max_leading_borrow_ms);
  SourceClock clock = source_clock(cues, video_duration, fps, sample_rate, max_leading_borrow_ms);
  const std::int64_t source_total_frames = clock.source_total_frames;
  const std::int64_t samples_per_frame = clock.samples_per_frame;
  const std::int64_t max_borrow = clock.max_borrow;
  PlannedCues placed = plan_cues(clock, fps, guard_frames);
  std::vector<PlannedCue>& planned = placed.cues;
  const std::int64_t accumulated_stretch = placed.accumulated_stretch;
  // Must run before the cues are moved into the plan below, as it reads them by reference.
  std::vector<TimelineChunk> chunks = plan_chunks(planned, source_total_frames, fps);

  // Borrowed frames add nothing to the length; 300 source frames with a total stretch of 2 give
  // 302 frames, or 443940 samples at 1470 a frame.
  const std::int64_t total_frames = checked_add(source_total_frames, accumulated_stretch);
  TimelinePlan plan(TimelinePlan::Fields{
      .fps = fps,
      .sample_rate = sample_rate,
      .video_duration = exact_ratio(source_total_frames, fps),
      .source_total_frames = source_total_frames,
      .chunks = std::move(chunks),
      .cues = std::move(planned),
      .total_frames = total_frames,
      .total_samples = checked_mul(total_frames, samples_per_frame),
      .guard_frames = guard_frames,
      .max_leading_borrow_frames = max_borrow,
  });
  // Runs on the finished object, so a plan that breaks an invariant throws here and never reaches
  // the caller.
  timeline_detail::validate_plan(plan);
  return plan;
}

// ---------------------------------------------------------------------------
// Micro speed-ups

std::vector<MicroSpeedup> plan_micro_speedups(std::span<const TimelineCueInput> cues,
                                              double video_duration, std::int64_t fps,
                                              std::int64_t sample_rate, double max_speedup,
                                              std::int64_t max_leading_borrow_ms) {
  if (fps <= 0) throw ValueError("fps must be a positive integer");
  if (sample_rate <= 0) throw ValueError("sample_rate must be a positive integer");
  if (sample_rate % fps != 0) throw ValueError("sample_rate must be divisible by fps");
  if (max_leading_borrow_ms < 0)
    throw ValueError("max_leading_borrow_ms must be a non-negative integer");
  const double cap = max_speedup;
  // The finiteness test also refuses NaN, which the comparison would let through. A cap of exactly
  // 1.0 is accepted but yields no entries, since a factor must exceed 1.0.
  if (!std::isfinite(cap) || cap < 1.0)
    throw ValueError("max_speedup must be a finite value not below 1.0");
  // Can be const, unlike in build_timeline_plan, because this planner only reads the quantised
  // cues and moves no text out.
  const SourceClock clock = source_clock(cues, video_duration, fps, sample_rate, max_leading_borrow_ms);
  const std::int64_t source_total_frames = clock.source_total_frames;
  const std::int64_t samples_per_frame = clock.samples_per_frame;
  const std::int64_t max_borrow = clock.max_borrow;
  const std::vector<timeline_detail::QuantizedCue>& quantized = clock.quantized;

  std::vector<MicroSpeedup> factors;
  std::int64_t previous_end_frame = 0;
  for (std::size_t p = 0; p < quantized.size(); ++p) {
    const timeline_detail::QuantizedCue& c = quantized[p];
    const std::int64_t next_start_frame =
        p + 1 < quantized.size() ? quantized[p + 1].source_start_frame : source_total_frames;
    const std::int64_t source_frames = c.source_end_frame - c.source_start_frame;
    const std::int64_t trailing_gap_frames = next_start_frame - c.source_end_frame;
    // Room is measured on the source clock alone: the cap applies, but the guard and the previous
    // cue's audio end play no part, so this is a simpler estimate than the one in plan_cues.
    const std::int64_t leading_gap_frames = std::min(
        max_borrow, std::max<std::int64_t>(0, c.source_start_frame - previous_end_frame));
    const std::int64_t available_frames =
        checked_add(checked_add(source_frames, trailing_gap_frames), leading_gap_frames);
    const std::int64_t audio_frames = ceil_div(c.audio_samples, samples_per_frame);
    // The first test keeps the ratio below from dividing by zero; the second skips cues that
    // already fit.
    if (available_frames > 0 && audio_frames > available_frames) {
      // Example: 60 source frames, 5 trailing and 15 leading give 80. Audio of 84 frames needs a
      // factor of 1.05, while 100 frames would need 1.25 and are held to a cap of 1.1. That leaves
      // about 91 frames, still too long for the room.
      const double ratio = exact_ratio(audio_frames, available_frames);
      const double factor = ratio < cap ? ratio : cap;
      const double frames = static_cast<double>(audio_frames);
      // A speed-up must save at least one whole frame to be listed. With 9 audio frames, 7
      // available and a cap of 1.1, the saving is about 0.8 of a frame, so the cue is left out.
      if (factor > 1.0 && frames - frames / factor >= 1.0) factors.push_back({c.index, factor});
    }
    // This is the source end, not the audio end, so one cue's overflow never reduces the room
    // counted for the next.
    previous_end_frame = c.source_end_frame;
  }
  return factors;
}

}  // namespace tvl::timeline
