// Exact seconds-to-frames arithmetic of the render timeline (shortest
// decimal of a double, 128-bit fast paths checked against arbitrary
// precision, overflow-checked 64-bit steps) and the quantisation of cues onto
// the source clock.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "timeline/render_timeline.hpp"
#include "timeline/render_timeline_detail.hpp"

namespace tvl::timeline {

namespace timeline_detail {
namespace {

using i128 = __int128;

// Appended to a caller-supplied name by validate_nonnegative_seconds and to a cues[p] path by
// quantize_inputs, so both report a bad time in the same words.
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
  // The point was skipped while reading, so the exponent drops by the number of digits after it:
  // 12.5 prints as 1.25e+01, giving mantissa 125, three digits and exponent 1 - 2 = -1.
  d.exponent = exp10 - (digits - 1);
  // Negative zero prints with a minus sign; clearing it gives both zeros one form.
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
    // The guard skips the multiplication after the last entry, since 10^39 does not fit in 128
    // bits and overflow would make the constant expression invalid.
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
  // A mantissa below 10^17 times a positive 64-bit rate stays under 10^36, so it is the power of
  // ten applied below that can run out of room.
  i128 n = static_cast<i128>(d.mantissa);
  if (__builtin_mul_overflow(n, static_cast<i128>(rate), &n)) return false;
  if (d.exponent >= 0) {
    if (d.exponent > kMaxPow10) return false;
    if (__builtin_mul_overflow(n, kPow10[static_cast<std::size_t>(d.exponent)], &n)) return false;
    den = 1;
  } else {
    // 2 * den must still fit for the half-up rounding.
    if (-d.exponent > kMaxPow10 - 1) return false;
    // The largest denominator let through is 10^37; doubled it is 2 * 10^37, under the limit of
    // about 1.7 * 10^38, which 2 * 10^38 would exceed.
    den = kPow10[static_cast<std::size_t>(-d.exponent)];
  }
  num = d.negative ? -n : n;
  return true;
}

// Division in C++ truncates toward zero, so an inexact quotient with operands of opposite sign is
// one too high: -7 / 2 gives -3 and is lowered to -4.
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

// Infinities and NaN fail isfinite, while -0.0 passes because it does not compare below zero.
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
  // GMP rational arithmetic expects lowest terms and a positive denominator; 0.25 arrives here as
  // 25/100 and leaves as 1/4.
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

// Adding one half and flooring becomes floor((2n + d) / 2d) in whole numbers. Ties move upward for
// either sign: 5/2 gives 12/4 = 3, and -5/2 gives -8/4 = -2.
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

// Uses the same formula as the GMP version, in 128 bits. For 0.1 s at rate 25, num/den is 25/10,
// top is 60 and 60/20 gives frame 3. A non-positive rate or an intermediate overflow falls back to
// GMP, but a finished result outside 64 bits throws from narrow at once.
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
  // The ceiling is taken as the negated floor of the negated value. 0.07 s at rate 100 is 700/100
  // and gives exactly 7, where a product of doubles lands slightly above 7 and would round up to
  // 8.
  if (rate > 0 && scaled_fast(d, rate, num, den)) return narrow(-floor_div(-num, den));
  return ceil_product_gmp(seconds, rate);
}

std::int64_t ceil_div(std::int64_t numerator, std::int64_t denominator) {
  if (denominator <= 0) throw ValueError("ceil_div needs a positive denominator");
  std::int64_t q = numerator / denominator;
  // Truncation already rounds negative quotients up, so only positive inexact ones need the step:
  // 7/2 goes from 3 to 4, while -7/2 stays -3.
  if (numerator % denominator != 0 && numerator > 0) ++q;
  return q;
}

double exact_ratio(std::int64_t numerator, std::int64_t denominator) {
  if (denominator <= 0) throw ValueError("exact_ratio needs a positive denominator");
  // Integers up to 2^53 are exact as doubles, so a single division rounds only once. Larger
  // operands could be rounded on conversion and again by the division, hence the integer route
  // below.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (numerator >= -kExact && numerator <= kExact && denominator <= kExact)
    return static_cast<double>(numerator) / static_cast<double>(denominator);
  // Scale so that the integer quotient has 63 or 64 bits, fold the remainder
  // into a sticky bit, and let the one conversion to double round.
  mpz_class n(static_cast<long>(numerator));
  const bool negative = numerator < 0;
  // Working on the magnitude keeps the quotient and remainder non-negative for the sticky bit. As
  // an mpz the smallest 64-bit value can be negated too.
  if (negative) n = -n;
  mpz_class d(static_cast<long>(denominator));
  const long bn = static_cast<long>(mpz_sizeinbase(n.get_mpz_t(), 2));
  const long bd = static_cast<long>(mpz_sizeinbase(d.get_mpz_t(), 2));
  // After the shift the numerator has 63 + bd bits against bd in the denominator, so the quotient
  // lies between 2^62 and 2^64 and fits the unsigned word read below.
  const long k = 63 - bn + bd;
  if (k >= 0)
    mpz_mul_2exp(n.get_mpz_t(), n.get_mpz_t(), static_cast<mp_bitcnt_t>(k));
  else
    mpz_mul_2exp(d.get_mpz_t(), d.get_mpz_t(), static_cast<mp_bitcnt_t>(-k));
  mpz_class q;
  mpz_class r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  std::uint64_t bits = mpz_get_ui(q.get_mpz_t());
  // A double keeps 53 bits, so the lowest of 63 or more bits lies below the rounding position.
  // Setting it stops a value just above a halfway point from being taken for a tie.
  if (r != 0) bits |= 1U;
  double result = std::ldexp(static_cast<double>(bits), static_cast<int>(-k));
  return negative ? -result : result;
}

// The builtin reports overflow instead of invoking undefined behaviour, and the wrapped result in
// r is never returned.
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

// ---------------------------------------------------------------------------
// Cue quantisation

std::vector<QuantizedCue> quantize_inputs(std::span<const TimelineCueInput> cues,
                                          double video_duration,
                                          std::int64_t source_total_frames, std::int64_t fps) {
  struct Entry {
    double start;
    double end;
    std::int64_t index;
    // Points into the caller's span, so entries can be sorted without copying cue text; it is used
    // only during this call.
    const TimelineCueInput* cue;
  };
  std::vector<Entry> entries;
  entries.reserve(cues.size());
  KeyRange keys;
  // The full key range must be known before the table is built, because the table picks its flat
  // or hashed layout then, and a flat insert does not check that the key is in range.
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
    // Written as a negated condition so that a NaN duration is rejected as well. A cue may end
    // exactly at the duration.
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
    // Allows one microsecond of overlap: a cue starting at 1.9999995 after one ending at 2.0
    // passes, and phase 4 still separates their frames.
    if (cur.start < prev.end - 0.000001)
      throw ValueError("cue " + std::to_string(cur.index) + " overlaps cue " + std::to_string(prev.index) +
                       "; overlapping subtitle/TTS cues are not supported by advanced rendering");
  }

  // Phase 4: whole, non-overlapping source frames.
  std::vector<QuantizedCue> out;
  out.reserve(entries.size());
  std::int64_t previous_end = 0;
  for (const Entry& e : entries) {
    // Half-up rounding sends a shared boundary to one frame for both cues: at 25 fps, 1.02 s is
    // 25.5 and becomes 26 as the end of one and the start of the next.
    std::int64_t start_frame = std::min(source_total_frames, round_half_up_product(e.start, fps));
    std::int64_t end_frame = std::min(source_total_frames, round_half_up_product(e.end, fps));
    start_frame = std::max(previous_end, start_frame);
    // Gives every cue at least one frame. At 25 fps, 1.00 to 1.01 s rounds to 25 and 25, so the
    // end becomes 26; a following cue from 1.01 s is then pushed from 25 to 26.
    end_frame = std::max(end_frame, checked_add(start_frame, 1));
    // Reached when no frame is left: with 50 frames at 25 fps, a cue from 1.99 to 2.00 s starts at
    // 50 and would need to end at 51.
    if (end_frame > source_total_frames)
      throw ValueError("cue " + std::to_string(e.index) +
                       " cannot be assigned a non-overlapping source frame inside the video");
    // Results come out in time order, not input order, so the index is what ties each one back to
    // its cue.
    out.push_back({e.index, start_frame, end_frame, e.cue->audio_samples(), e.cue->text()});
    previous_end = end_frame;
  }
  return out;
}

}  // namespace timeline_detail

}  // namespace tvl::timeline
