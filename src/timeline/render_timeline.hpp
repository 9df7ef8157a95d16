#pragma once
// Exact render timeline: turns dubbed cues (source seconds plus the exact
// PCM sample count of their prepared audio) into one frame- and sample-exact
// output clock before any media is encoded.
//
// Everything here is pure and deterministic: no I/O, no logging, no state.
// Seconds become frames through exact rationals built from the shortest
// round-trip decimal text of a double (0.1 is 1/10), never through a
// floating-point product. Frame and sample positions are signed 64-bit
// integers; a result that would not fit raises ValueError instead of wrapping.
//
// The records are immutable value types. They are built from their `Fields`
// aggregate with designated initialisers, in declaration order; a field
// without a default must be given (leaving it out does not compile):
//
//   TimelineCueInput cue({.index = 0, .source_start = 1.0, .source_end = 2.0,
//                         .audio_samples = 58800});
//   auto faster = cue.with_audio_samples(53455);
//
// fields() gives a record's values back in that aggregate.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors.hpp"

namespace tvl::timeline {

// A plan that breaks its own clock contract (a planner fault, not bad input).
struct TimelineInvariantError : RuntimeError {
  using RuntimeError::RuntimeError;
};

namespace timeline_detail {

// A record field that has no default: it converts from any value that
// brace-initialises T without narrowing (a boolean only for a boolean
// field), and it cannot be default-constructed, so a designated initialiser
// that leaves it out is a compile error.
template <class T>
struct Required {
  T value;
  template <class U>
    requires(requires(U&& u) { T{std::forward<U>(u)}; } &&
             (std::same_as<T, bool> || !std::same_as<std::remove_cvref_t<U>, bool>))
  Required(U&& u) : value{std::forward<U>(u)} {}  // NOLINT: implicit on purpose
  operator const T&() const noexcept { return value; }  // NOLINT
};

}  // namespace timeline_detail

// Kind of a video chunk: source before a cue, a cue's own pictures, or the
// source after the last cue.
enum class ChunkKind : std::uint8_t { gap = 0, cue = 1, tail = 2 };

// "gap", "cue" or "tail"; an out-of-range value gives the empty text.
std::string_view chunk_kind_text(ChunkKind kind) noexcept;

// One cue as the caller hands it to planning.
class TimelineCueInput {
 public:
  struct Fields {
    timeline_detail::Required<std::int64_t> index;
    timeline_detail::Required<double> source_start;  // seconds
    timeline_detail::Required<double> source_end;    // seconds
    timeline_detail::Required<std::int64_t> audio_samples;
    std::string text = {};
  };

  explicit TimelineCueInput(Fields f)
      : index_(f.index), source_start_(f.source_start), source_end_(f.source_end),
        audio_samples_(f.audio_samples), text_(std::move(f.text)) {}

  std::int64_t index() const noexcept { return index_; }
  double source_start() const noexcept { return source_start_; }
  double source_end() const noexcept { return source_end_; }
  std::int64_t audio_samples() const noexcept { return audio_samples_; }
  const std::string& text() const noexcept { return text_; }

  Fields fields() const {
    return {.index = index_, .source_start = source_start_, .source_end = source_end_,
            .audio_samples = audio_samples_, .text = text_};
  }
  // A copy with another sample count.
  TimelineCueInput with_audio_samples(std::int64_t audio_samples) const {
    Fields f = fields();
    f.audio_samples = audio_samples;
    return TimelineCueInput(std::move(f));
  }

  bool operator==(const TimelineCueInput&) const = default;

 private:
  std::int64_t index_;
  double source_start_;
  double source_end_;
  std::int64_t audio_samples_;
  std::string text_;
};

// One cue placed on the output frame and sample clocks. Intervals are
// half-open. The visual fields are the output frames showing the cue's own
// source pictures (stretch included); the audio fields place the dub, which
// may start early inside the real source gap before the cue.
class PlannedCue {
 public:
  struct Fields {
    timeline_detail::Required<std::int64_t> index;
    timeline_detail::Required<double> source_start;
    timeline_detail::Required<double> source_end;
    timeline_detail::Required<std::int64_t> source_start_frame;
    timeline_detail::Required<std::int64_t> source_end_frame;
    timeline_detail::Required<std::int64_t> visual_start_frame;
    timeline_detail::Required<std::int64_t> visual_end_frame;
    timeline_detail::Required<std::int64_t> audio_start_frame;
    timeline_detail::Required<std::int64_t> audio_end_frame;
    timeline_detail::Required<std::int64_t> audio_start_sample;
    timeline_detail::Required<std::int64_t> audio_end_sample;
    timeline_detail::Required<std::int64_t> audio_samples;
    timeline_detail::Required<std::int64_t> leading_borrow_frames;
    timeline_detail::Required<std::int64_t> stretch_frames;
    timeline_detail::Required<std::string> text;
  };

  explicit PlannedCue(Fields f)
      : index_(f.index), source_start_(f.source_start), source_end_(f.source_end),
        source_start_frame_(f.source_start_frame), source_end_frame_(f.source_end_frame),
        visual_start_frame_(f.visual_start_frame), visual_end_frame_(f.visual_end_frame),
        audio_start_frame_(f.audio_start_frame), audio_end_frame_(f.audio_end_frame),
        audio_start_sample_(f.audio_start_sample), audio_end_sample_(f.audio_end_sample),
        audio_samples_(f.audio_samples), leading_borrow_frames_(f.leading_borrow_frames),
        stretch_frames_(f.stretch_frames), text_(std::move(f.text.value)) {}

  std::int64_t index() const noexcept { return index_; }
  double source_start() const noexcept { return source_start_; }
  double source_end() const noexcept { return source_end_; }
  std::int64_t source_start_frame() const noexcept { return source_start_frame_; }
  std::int64_t source_end_frame() const noexcept { return source_end_frame_; }
  std::int64_t visual_start_frame() const noexcept { return visual_start_frame_; }
  std::int64_t visual_end_frame() const noexcept { return visual_end_frame_; }
  std::int64_t audio_start_frame() const noexcept { return audio_start_frame_; }
  std::int64_t audio_end_frame() const noexcept { return audio_end_frame_; }
  std::int64_t audio_start_sample() const noexcept { return audio_start_sample_; }
  std::int64_t audio_end_sample() const noexcept { return audio_end_sample_; }
  std::int64_t audio_samples() const noexcept { return audio_samples_; }
  std::int64_t leading_borrow_frames() const noexcept { return leading_borrow_frames_; }
  std::int64_t stretch_frames() const noexcept { return stretch_frames_; }
  const std::string& text() const noexcept { return text_; }

  // Derived counts: plain differences, no checks (wrap-around instead of
  // undefined behaviour on absurd hand-built records).
  std::int64_t source_frames() const noexcept { return diff(source_end_frame_, source_start_frame_); }
  std::int64_t visual_frames() const noexcept { return diff(visual_end_frame_, visual_start_frame_); }
  std::int64_t audio_frames() const noexcept { return diff(audio_end_frame_, audio_start_frame_); }

  Fields fields() const {
    return {.index = index_, .source_start = source_start_, .source_end = source_end_,
            .source_start_frame = source_start_frame_, .source_end_frame = source_end_frame_,
            .visual_start_frame = visual_start_frame_, .visual_end_frame = visual_end_frame_,
            .audio_start_frame = audio_start_frame_, .audio_end_frame = audio_end_frame_,
            .audio_start_sample = audio_start_sample_, .audio_end_sample = audio_end_sample_,
            .audio_samples = audio_samples_, .leading_borrow_frames = leading_borrow_frames_,
            .stretch_frames = stretch_frames_, .text = text_};
  }

  bool operator==(const PlannedCue&) const = default;

 private:
  static std::int64_t diff(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
  }
  std::int64_t index_;
  double source_start_;
  double source_end_;
  std::int64_t source_start_frame_;
  std::int64_t source_end_frame_;
  std::int64_t visual_start_frame_;
  std::int64_t visual_end_frame_;
  std::int64_t audio_start_frame_;
  std::int64_t audio_end_frame_;
  std::int64_t audio_start_sample_;
  std::int64_t audio_end_sample_;
  std::int64_t audio_samples_;
  std::int64_t leading_borrow_frames_;
  std::int64_t stretch_frames_;
  std::string text_;
};

// One contiguous stretch of video on the source and output clocks at once.
// Gap and tail chunks keep their source length; a cue chunk may add
// `stretch_frames`. `cue_index` is set for cue chunks only.
class TimelineChunk {
 public:
  struct Fields {
    timeline_detail::Required<ChunkKind> kind;
    timeline_detail::Required<double> source_start;
    timeline_detail::Required<double> source_end;
    timeline_detail::Required<std::int64_t> source_start_frame;
    timeline_detail::Required<std::int64_t> source_end_frame;
    timeline_detail::Required<std::int64_t> output_start_frame;
    timeline_detail::Required<std::int64_t> output_end_frame;
    timeline_detail::Required<std::optional<std::int64_t>> cue_index;
    std::int64_t stretch_frames = 0;
  };

  explicit TimelineChunk(Fields f)
      : kind_(f.kind), source_start_(f.source_start), source_end_(f.source_end),
        source_start_frame_(f.source_start_frame), source_end_frame_(f.source_end_frame),
        output_start_frame_(f.output_start_frame), output_end_frame_(f.output_end_frame),
        cue_index_(f.cue_index.value), stretch_frames_(f.stretch_frames) {}

  ChunkKind kind() const noexcept { return kind_; }
  double source_start() const noexcept { return source_start_; }
  double source_end() const noexcept { return source_end_; }
  std::int64_t source_start_frame() const noexcept { return source_start_frame_; }
  std::int64_t source_end_frame() const noexcept { return source_end_frame_; }
  std::int64_t output_start_frame() const noexcept { return output_start_frame_; }
  std::int64_t output_end_frame() const noexcept { return output_end_frame_; }
  const std::optional<std::int64_t>& cue_index() const noexcept { return cue_index_; }
  std::int64_t stretch_frames() const noexcept { return stretch_frames_; }

  std::int64_t source_frames() const noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(source_end_frame_) -
                                     static_cast<std::uint64_t>(source_start_frame_));
  }
  // Frames the renderer must produce for this chunk.
  std::int64_t target_frames() const noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(output_end_frame_) -
                                     static_cast<std::uint64_t>(output_start_frame_));
  }

  Fields fields() const {
    return {.kind = kind_, .source_start = source_start_, .source_end = source_end_,
            .source_start_frame = source_start_frame_, .source_end_frame = source_end_frame_,
            .output_start_frame = output_start_frame_, .output_end_frame = output_end_frame_,
            .cue_index = cue_index_, .stretch_frames = stretch_frames_};
  }

  bool operator==(const TimelineChunk&) const = default;

 private:
  ChunkKind kind_;
  double source_start_;
  double source_end_;
  std::int64_t source_start_frame_;
  std::int64_t source_end_frame_;
  std::int64_t output_start_frame_;
  std::int64_t output_end_frame_;
  std::optional<std::int64_t> cue_index_;
  std::int64_t stretch_frames_;
};

// The complete, authoritative timeline of one render task. Its chunk and
// cue sequences are shared immutably, so copying a plan is cheap.
class TimelinePlan {
 public:
  struct Fields {
    timeline_detail::Required<std::int64_t> fps;
    timeline_detail::Required<std::int64_t> sample_rate;
    timeline_detail::Required<double> video_duration;
    timeline_detail::Required<std::int64_t> source_total_frames;
    timeline_detail::Required<std::vector<TimelineChunk>> chunks;
    timeline_detail::Required<std::vector<PlannedCue>> cues;
    timeline_detail::Required<std::int64_t> total_frames;
    timeline_detail::Required<std::int64_t> total_samples;
    timeline_detail::Required<std::int64_t> guard_frames;
    timeline_detail::Required<std::int64_t> max_leading_borrow_frames;
  };

  explicit TimelinePlan(Fields f);

  std::int64_t fps() const noexcept { return fps_; }
  std::int64_t sample_rate() const noexcept { return sample_rate_; }
  // source_total_frames / fps: the duration snapped to whole frames.
  double video_duration() const noexcept { return video_duration_; }
  std::int64_t source_total_frames() const noexcept { return source_total_frames_; }
  const std::vector<TimelineChunk>& chunks() const noexcept { return *chunks_; }
  const std::vector<PlannedCue>& cues() const noexcept { return *cues_; }
  std::int64_t total_frames() const noexcept { return total_frames_; }
  std::int64_t total_samples() const noexcept { return total_samples_; }
  std::int64_t guard_frames() const noexcept { return guard_frames_; }
  std::int64_t max_leading_borrow_frames() const noexcept { return max_leading_borrow_frames_; }

  // Output duration in seconds: total_frames / fps, correctly rounded.
  double duration() const noexcept;

  Fields fields() const;

  bool operator==(const TimelinePlan& other) const noexcept;

 private:
  std::int64_t fps_;
  std::int64_t sample_rate_;
  double video_duration_;
  std::int64_t source_total_frames_;
  std::shared_ptr<const std::vector<TimelineChunk>> chunks_;
  std::shared_ptr<const std::vector<PlannedCue>> cues_;
  std::int64_t total_frames_;
  std::int64_t total_samples_;
  std::int64_t guard_frames_;
  std::int64_t max_leading_borrow_frames_;
};

// Builds the validated plan. `cues` may come in any order. Raises ValueError
// for bad parameters or cues (exact messages of the planner and the cue
// quantisation) and TimelineInvariantError when the finished plan breaks an
// invariant. Values that would not fit 64-bit positions raise ValueError.
TimelinePlan build_timeline_plan(std::span<const TimelineCueInput> cues, double video_duration,
                                 std::int64_t fps = 30, std::int64_t sample_rate = 44100,
                                 std::int64_t guard_frames = 2,
                                 std::int64_t max_leading_borrow_ms = 500);

// One entry of the micro speed-up plan: play the cue's prepared audio
// `factor` times faster (1.0 < factor <= max_speedup).
struct MicroSpeedup {
  std::int64_t index;
  double factor;
  bool operator==(const MicroSpeedup&) const = default;
};

// The cues whose dub is too long for its room on the source timeline, each
// with the smallest speed factor that makes it fit, capped at
// `max_speedup`; in time order (the order of the quantised cues). Cues that
// fit are absent. Raises ValueError for bad parameters or cues.
std::vector<MicroSpeedup> plan_micro_speedups(std::span<const TimelineCueInput> cues,
                                              double video_duration, std::int64_t fps = 30,
                                              std::int64_t sample_rate = 44100,
                                              double max_speedup = 1.1,
                                              std::int64_t max_leading_borrow_ms = 500);

}  // namespace tvl::timeline
