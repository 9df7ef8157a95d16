// Render timeline: records, exact seconds-to-frames arithmetic, cue
// quantisation, the planner and the micro speed-up planner. The validator
// lives in render_timeline_validate.cpp.
#include "timeline/render_timeline.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "timeline/render_timeline_detail.hpp"

namespace tvl::timeline {

namespace timeline_detail {
namespace {

using i128 = __int128;

constexpr const char* kRangeMessage = "timeline value does not fit a 64-bit integer";
constexpr const char* kSecondsSuffix = " must be a finite non-negative real number";

// A finite double as sign * mantissa * 10^exponent, from its shortest
// round-trip digits.
struct Decimal {
  bool negative = false;
  std::uint64_t mantissa = 0;  // at most 17 significant digits
  int exponent = 0;
};

Decimal shortest_decimal(double value) {
  if (!std::isfinite(value)) throw ValueError("cannot convert a non-finite value to an exact rational");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  Decimal d;
  if (p < end && *p == '-') {
    d.negative = true;
    ++p;
  }
  int digits = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') continue;
    d.mantissa = d.mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    ++digits;
  }
  int exp10 = 0;
  if (p < end && *p == 'e') {
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
      exp_negative = *p == '-';
      ++p;
    }
    for (; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
    if (exp_negative) exp10 = -exp10;
  }
  d.exponent = exp10 - (digits - 1);
  if (d.mantissa == 0) {
    d.negative = false;
    d.exponent = 0;
  }
  return d;
}

constexpr int kMaxPow10 = 38;  // 10^38 < 2^127

constexpr std::array<i128, kMaxPow10 + 1> make_pow10() {
  std::array<i128, kMaxPow10 + 1> t{};
  i128 v = 1;
  for (int i = 0; i <= kMaxPow10; ++i) {
    t[static_cast<std::size_t>(i)] = v;
    if (i < kMaxPow10) v *= 10;
  }
  return t;
}
constexpr auto kPow10 = make_pow10();

// value * rate as num / den (den a positive power of ten, not reduced) when
// everything fits 128 bits with room for the rounding step.
bool scaled_fast(const Decimal& d, std::int64_t rate, i128& num, i128& den) {
  if (d.mantissa == 0) {
    num = 0;
    den = 1;
    return true;
  }
  i128 n = static_cast<i128>(d.mantissa);
  if (__builtin_mul_overflow(n, static_cast<i128>(rate), &n)) return false;
  if (d.exponent >= 0) {
    if (d.exponent > kMaxPow10) return false;
    if (__builtin_mul_overflow(n, kPow10[static_cast<std::size_t>(d.exponent)], &n)) return false;
    den = 1;
  } else {
    // 2 * den must still fit for the half-up rounding.
    if (-d.exponent > kMaxPow10 - 1) return false;
    den = kPow10[static_cast<std::size_t>(-d.exponent)];
  }
  num = d.negative ? -n : n;
  return true;
}

i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t narrow(i128 v) {
  if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max())
    throw ValueError(kRangeMessage);
  return static_cast<std::int64_t>(v);
}

bool seconds_ok(double v) { return std::isfinite(v) && !(v < 0.0); }

mpq_class scaled_gmp(double seconds, std::int64_t rate) {
  mpq_class v = fraction_from_real(seconds);
  v *= mpq_class(mpz_class(static_cast<long>(rate)));
  return v;
}

}  // namespace

double validate_nonnegative_seconds(double value, std::string_view name) {
  if (!seconds_ok(value)) {
    std::string message(name);
    message += kSecondsSuffix;
    throw ValueError(message);
  }
  return value;
}

mpq_class fraction_from_real(double value) {
  Decimal d = shortest_decimal(value);
  mpz_class num;
  mpz_set_ui(num.get_mpz_t(), static_cast<unsigned long>(d.mantissa));
  mpz_class den = 1;
  mpz_class scale;
  if (d.exponent >= 0) {
    mpz_ui_pow_ui(scale.get_mpz_t(), 10, static_cast<unsigned long>(d.exponent));
    num *= scale;
  } else {
    mpz_ui_pow_ui(den.get_mpz_t(), 10, static_cast<unsigned long>(-d.exponent));
  }
  if (d.negative) num = -num;
  mpq_class q(num, den);
  q.canonicalize();
  return q;
}

mpq_class fraction_from_real(std::int64_t value) {
  return mpq_class(mpz_class(static_cast<long>(value)));
}

std::int64_t to_int64(const mpz_class& value) {
  if (!mpz_fits_slong_p(value.get_mpz_t())) throw ValueError(kRangeMessage);
  return static_cast<std::int64_t>(mpz_get_si(value.get_mpz_t()));
}

std::int64_t round_half_up_product_gmp(double seconds, std::int64_t rate) {
  mpq_class v = scaled_gmp(seconds, rate);
  mpz_class num = 2 * v.get_num() + v.get_den();
  mpz_class den = 2 * v.get_den();
  mpz_class q;
  mpz_fdiv_q(q.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  return to_int64(q);
}

std::int64_t ceil_product_gmp(double seconds, std::int64_t rate) {
  mpq_class v = scaled_gmp(seconds, rate);
  mpz_class q;
  mpz_cdiv_q(q.get_mpz_t(), v.get_num().get_mpz_t(), v.get_den().get_mpz_t());
  return to_int64(q);
}

std::int64_t round_half_up_product(double seconds, std::int64_t rate) {
  Decimal d = shortest_decimal(seconds);
  i128 num = 0;
  i128 den = 1;
  if (rate > 0 && scaled_fast(d, rate, num, den)) {
    i128 twice = 0;
    i128 top = 0;
    if (!__builtin_mul_overflow(num, static_cast<i128>(2), &twice) &&
        !__builtin_add_overflow(twice, den, &top)) {
      return narrow(floor_div(top, 2 * den));
    }
  }
  return round_half_up_product_gmp(seconds, rate);
}

std::int64_t ceil_product(double seconds, std::int64_t rate) {
  Decimal d = shortest_decimal(seconds);
  i128 num = 0;
  i128 den = 1;
  if (rate > 0 && scaled_fast(d, rate, num, den)) return narrow(-floor_div(-num, den));
  return ceil_product_gmp(seconds, rate);
}

std::int64_t ceil_div(std::int64_t numerator, std::int64_t denominator) {
  if (denominator <= 0) throw ValueError("ceil_div needs a positive denominator");
  std::int64_t q = numerator / denominator;
  if (numerator % denominator != 0 && numerator > 0) ++q;
  return q;
}

double exact_ratio(std::int64_t numerator, std::int64_t denominator) {
  if (denominator <= 0) throw ValueError("exact_ratio needs a positive denominator");
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (numerator >= -kExact && numerator <= kExact && denominator <= kExact)
    return static_cast<double>(numerator) / static_cast<double>(denominator);
  // Scale so that the integer quotient has 63 or 64 bits, fold the remainder
  // into a sticky bit, and let the one conversion to double round.
  mpz_class n(static_cast<long>(numerator));
  const bool negative = numerator < 0;
  if (negative) n = -n;
  mpz_class d(static_cast<long>(denominator));
  const long bn = static_cast<long>(mpz_sizeinbase(n.get_mpz_t(), 2));
  const long bd = static_cast<long>(mpz_sizeinbase(d.get_mpz_t(), 2));
  const long k = 63 - bn + bd;
  if (k >= 0)
    mpz_mul_2exp(n.get_mpz_t(), n.get_mpz_t(), static_cast<mp_bitcnt_t>(k));
  else
    mpz_mul_2exp(d.get_mpz_t(), d.get_mpz_t(), static_cast<mp_bitcnt_t>(-k));
  mpz_class q;
  mpz_class r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  std::uint64_t bits = mpz_get_ui(q.get_mpz_t());
  if (r != 0) bits |= 1U;
  double result = std::ldexp(static_cast<double>(bits), static_cast<int>(-k));
  return negative ? -result : result;
}

// ---------------------------------------------------------------------------
// Cue quantisation

namespace {

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw ValueError(kRangeMessage);
  return r;
}
std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) throw ValueError(kRangeMessage);
  return r;
}
std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw ValueError(kRangeMessage);
  return r;
}

}  // namespace

std::vector<QuantizedCue> quantize_inputs(std::span<const TimelineCueInput> cues,
                                          double video_duration,
                                          std::int64_t source_total_frames, std::int64_t fps) {
  struct Entry {
    double start;
    double end;
    std::int64_t index;
    const TimelineCueInput* cue;
  };
  std::vector<Entry> entries;
  entries.reserve(cues.size());
  KeyRange keys;
  for (const TimelineCueInput& cue : cues) keys.add(cue.index());
  IndexTable<bool> seen(keys);

  // Phase 1: checks in input order.
  for (std::size_t p = 0; p < cues.size(); ++p) {
    const TimelineCueInput& cue = cues[p];
    const std::int64_t index = cue.index();
    if (!seen.insert(index, true)) throw ValueError("duplicate cue index: " + std::to_string(index));
    const double start = cue.source_start();
    if (!seconds_ok(start))
      throw ValueError("cues[" + std::to_string(p) + "].source_start" + kSecondsSuffix);
    const double end = cue.source_end();
    if (!seconds_ok(end))
      throw ValueError("cues[" + std::to_string(p) + "].source_end" + kSecondsSuffix);
    if (!(end > start))
      throw ValueError("cue " + std::to_string(index) + " source_end must be greater than source_start");
    if (!(start < video_duration && end <= video_duration))
      throw ValueError("cue " + std::to_string(index) + " source range [" + num::py_float_repr(start) +
                       ", " + num::py_float_repr(end) + ") is outside video duration " +
                       num::py_float_repr(video_duration));
    if (cue.audio_samples() < 0)
      throw ValueError("cue " + std::to_string(index) + " audio_samples must be non-negative");
    entries.push_back({start, end, index, &cue});
  }

  // Phase 2: time order; indexes are unique, so the key is total.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.index < b.index;
  });

  // Phase 3: each cue against the one right before it.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const Entry& prev = entries[i - 1];
    const Entry& cur = entries[i];
    if (cur.start < prev.end - 0.000001)
      throw ValueError("cue " + std::to_string(cur.index) + " overlaps cue " + std::to_string(prev.index) +
                       "; overlapping subtitle/TTS cues are not supported by advanced rendering");
  }

  // Phase 4: whole, non-overlapping source frames.
  std::vector<QuantizedCue> out;
  out.reserve(entries.size());
  std::int64_t previous_end = 0;
  for (const Entry& e : entries) {
    std::int64_t start_frame = std::min(source_total_frames, round_half_up_product(e.start, fps));
    std::int64_t end_frame = std::min(source_total_frames, round_half_up_product(e.end, fps));
    start_frame = std::max(previous_end, start_frame);
    end_frame = std::max(end_frame, checked_add(start_frame, 1));
    if (end_frame > source_total_frames)
      throw ValueError("cue " + std::to_string(e.index) +
                       " cannot be assigned a non-overlapping source frame inside the video");
    out.push_back({e.index, start_frame, end_frame, e.cue->audio_samples(), e.cue->text()});
    previous_end = end_frame;
  }
  return out;
}

}  // namespace timeline_detail

// ---------------------------------------------------------------------------
// Records

std::string_view chunk_kind_text(ChunkKind kind) noexcept {
  switch (kind) {
    case ChunkKind::gap: return "gap";
    case ChunkKind::cue: return "cue";
    case ChunkKind::tail: return "tail";
  }
  return {};
}

TimelinePlan::TimelinePlan(Fields f)
    : fps_(f.fps), sample_rate_(f.sample_rate), video_duration_(f.video_duration),
      source_total_frames_(f.source_total_frames),
      chunks_(std::make_shared<const std::vector<TimelineChunk>>(std::move(f.chunks.value))),
      cues_(std::make_shared<const std::vector<PlannedCue>>(std::move(f.cues.value))),
      total_frames_(f.total_frames), total_samples_(f.total_samples),
      guard_frames_(f.guard_frames), max_leading_borrow_frames_(f.max_leading_borrow_frames) {}

double TimelinePlan::duration() const noexcept {
  if (fps_ <= 0) return static_cast<double>(total_frames_) / static_cast<double>(fps_);
  return timeline_detail::exact_ratio(total_frames_, fps_);
}

TimelinePlan::Fields TimelinePlan::fields() const {
  return {.fps = fps_, .sample_rate = sample_rate_, .video_duration = video_duration_,
          .source_total_frames = source_total_frames_, .chunks = *chunks_, .cues = *cues_,
          .total_frames = total_frames_, .total_samples = total_samples_,
          .guard_frames = guard_frames_, .max_leading_borrow_frames = max_leading_borrow_frames_};
}

bool TimelinePlan::operator==(const TimelinePlan& o) const noexcept {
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
  const std::int64_t source_total_frames = ceil_product(video_duration, fps);
  const std::int64_t samples_per_frame = sample_rate / fps;
  const std::int64_t max_borrow = borrow_cap_frames(max_leading_borrow_ms, fps);
  return {source_total_frames, samples_per_frame, max_borrow,
          timeline_detail::quantize_inputs(cues, duration, source_total_frames, fps)};
}

// The planner's integer parameters, in the order they are reported.
void check_planner_parameters(std::int64_t fps, std::int64_t sample_rate, std::int64_t guard_frames,
                              std::int64_t max_leading_borrow_ms) {
  if (fps <= 0) throw ValueError("fps must be a positive integer");
  if (sample_rate <= 0) throw ValueError("sample_rate must be a positive integer");
  if (sample_rate % fps != 0)
    throw ValueError(
        "sample_rate must be divisible by fps so every frame has an exact integer sample boundary");
  if (guard_frames < 0) throw ValueError("guard_frames must be a non-negative integer");
  if (max_leading_borrow_ms < 0)
    throw ValueError("max_leading_borrow_ms must be a non-negative integer");
}

struct PlannedCues {
  std::vector<PlannedCue> cues;
  std::int64_t accumulated_stretch = 0;
};

// Places every quantised cue on the output clock: its overflow first takes
// the trailing source gap, then up to the borrow cap of the leading gap (never
// before the previous cue's picture end or its audio end plus the guard); the
// rest stretches the picture.
PlannedCues plan_cues(SourceClock& clock, std::int64_t fps, std::int64_t guard_frames) {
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
    const std::int64_t next_start_frame =
        i + 1 < quantized.size() ? quantized[i + 1].source_start_frame : source_total_frames;
    const std::int64_t source_frames = c.source_end_frame - c.source_start_frame;
    const std::int64_t trailing_gap_frames = next_start_frame - c.source_end_frame;
    const std::int64_t audio_frames = ceil_div(c.audio_samples, samples_per_frame);
    const std::int64_t overflow_frames = std::max<std::int64_t>(0, audio_frames - source_frames);
    const std::int64_t remaining_after_trailing =
        std::max<std::int64_t>(0, overflow_frames - trailing_gap_frames);
    const std::int64_t visual_start_frame = checked_add(c.source_start_frame, accumulated_stretch);
    const std::int64_t real_leading_gap_frames = c.source_start_frame - prev_source_end;
    const std::int64_t earliest_audio_start =
        has_previous ? std::max(prev_visual_end, checked_add(prev_audio_end, guard_frames)) : 0;
    const std::int64_t available_output_leading_frames =
        std::max<std::int64_t>(0, checked_sub(visual_start_frame, earliest_audio_start));
    const std::int64_t leading_borrow_frames =
        std::min({remaining_after_trailing, real_leading_gap_frames, max_borrow,
                  available_output_leading_frames});
    const std::int64_t stretch_frames = remaining_after_trailing - leading_borrow_frames;
    const std::int64_t audio_start_frame = visual_start_frame - leading_borrow_frames;
    const std::int64_t audio_end_frame = checked_add(audio_start_frame, audio_frames);
    const std::int64_t audio_start_sample = checked_mul(audio_start_frame, samples_per_frame);
    const std::int64_t audio_end_sample = checked_add(audio_start_sample, c.audio_samples);
    const std::int64_t visual_end_frame =
        checked_add(checked_add(visual_start_frame, source_frames), stretch_frames);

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
  chunks.reserve(planned.size() * 2 + 1);
  std::int64_t source_cursor = 0;
  std::int64_t output_cursor = 0;
  for (const PlannedCue& cue : planned) {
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
  std::vector<TimelineChunk> chunks = plan_chunks(planned, source_total_frames, fps);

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
  if (!std::isfinite(cap) || cap < 1.0)
    throw ValueError("max_speedup must be a finite value not below 1.0");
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
    const std::int64_t leading_gap_frames = std::min(
        max_borrow, std::max<std::int64_t>(0, c.source_start_frame - previous_end_frame));
    const std::int64_t available_frames =
        checked_add(checked_add(source_frames, trailing_gap_frames), leading_gap_frames);
    const std::int64_t audio_frames = ceil_div(c.audio_samples, samples_per_frame);
    if (available_frames > 0 && audio_frames > available_frames) {
      const double ratio = exact_ratio(audio_frames, available_frames);
      const double factor = ratio < cap ? ratio : cap;
      const double frames = static_cast<double>(audio_frames);
      if (factor > 1.0 && frames - frames / factor >= 1.0) factors.push_back({c.index, factor});
    }
    previous_end_frame = c.source_end_frame;
  }
  return factors;
}

}  // namespace tvl::timeline
