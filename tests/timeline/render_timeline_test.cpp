// Exact arithmetic, records, cue quantisation, the planner and the micro
// speed-up planner of the render timeline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "support/plans.hpp"
#include "timeline/render_timeline.hpp"
#include "timeline/render_timeline_detail.hpp"

namespace {

using namespace tvl;
namespace td = tvl::timeline::timeline_detail;

tvl::timeline::TimelineCueInput cue(std::int64_t index, double start, double end, std::int64_t samples,
                     std::string text = "") {
  return tvl::timeline::TimelineCueInput({.index = index, .source_start = start, .source_end = end,
                           .audio_samples = samples, .text = std::move(text)});
}

template <class Fn>
std::string value_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const tvl::timeline::TimelineInvariantError& e) {
    return std::string("invariant: ") + e.what();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

// ---------------------------------------------------------------------------
// Exact arithmetic

TEST(TimelineArithmetic, FractionFromShortestDecimalText) {
  struct Row {
    double value;
    const char* expected;
  };
  const Row rows[] = {
      {0.1, "1/10"},
      {0.35, "7/20"},
      {1e-07, "1/10000000"},
      {-0.0, "0"},
      {10.0, "10"},
      {1.0 / 3.0, "3333333333333333/10000000000000000"},
      {1e-20, "1/100000000000000000000"},
      {1e16, "10000000000000000"},
      {2.675, "107/40"},
  };
  for (const Row& r : rows) EXPECT_EQ(td::fraction_from_real(r.value).get_str(), r.expected) << r.value;
  EXPECT_EQ(td::fraction_from_real(std::int64_t{7}).get_str(), "7");
}

TEST(TimelineArithmetic, RoundHalfUpAndCeilProducts) {
  struct Row {
    double seconds;
    std::int64_t rate;
    std::int64_t rounded;
    std::int64_t ceiling;
  };
  const Row rows[] = {
      {0.35, 30, 11, 11},           // exact 10.5; the double 0.35 lies below it
      {0.05, 30, 2, 2},             // 1.5 rounds up
      {2.675, 44100, 117968, 117968},  // 117967.5
      {0.1, 30, 3, 3},              // the double 0.1 lies above 1/10
      {1.1, 30, 33, 33},
      {0.0, 30, 0, 0},
      {12.345, 30, 370, 371},       // 370.35
      {10.01, 30, 300, 301},        // 300.3
      {-1.5, 1, -1, -1},            // a negative tie goes toward +infinity
      {-0.35, 30, -10, -10},        // -10.5: floor, not truncation
      {-0.1, 30, -3, -3},
      {1e-20, 30, 0, 1},
      {1e-300, 44100, 0, 1},        // beyond 128 bits: exact fallback
      {123456789.123456789, 44100, 5444444400344, 5444444400345},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(td::round_half_up_product(r.seconds, r.rate), r.rounded) << r.seconds;
    EXPECT_EQ(td::ceil_product(r.seconds, r.rate), r.ceiling) << r.seconds;
  }
}

TEST(TimelineArithmetic, ResultsOutside64BitsRaiseValueError) {
  EXPECT_THROW(td::ceil_product(1e300, 30), ValueError);
  EXPECT_THROW(td::round_half_up_product(1e300, 30), ValueError);
  EXPECT_THROW(td::ceil_product(1e18, 30), ValueError);  // 3e19 > 2^63
  EXPECT_EQ(td::ceil_product(3e17, 30), 9000000000000000000);
}

TEST(TimelineArithmetic, FastPathAgreesWithArbitraryPrecision) {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> exp_dist(-40, 25);
  std::uniform_real_distribution<double> mant(0.0, 10.0);
  const std::int64_t rates[] = {1, 24, 25, 30, 60, 1000, 44100, 48000, 1 << 30,
                                std::int64_t{1} << 40};
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    double seconds = mant(rng) * std::pow(10.0, exp_dist(rng));
    if (i % 7 == 0) seconds = std::round(seconds * 1000.0) / 1000.0;  // short decimals, ties
    if (i % 11 == 0) seconds = (std::floor(seconds * 60.0) + 0.5) / 30.0;
    if (i % 13 == 0) seconds = -seconds;
    const std::int64_t rate = rates[static_cast<std::size_t>(i) % std::size(rates)];
    std::string fast_round = value_error_of([&] { (void)td::round_half_up_product(seconds, rate); });
    std::string gmp_round = value_error_of([&] { (void)td::round_half_up_product_gmp(seconds, rate); });
    ASSERT_EQ(fast_round, gmp_round) << seconds;
    if (fast_round == "<no error>") {
      ASSERT_EQ(td::round_half_up_product(seconds, rate), td::round_half_up_product_gmp(seconds, rate))
          << seconds << " x " << rate;
      ++checked;
    }
    std::string fast_ceil = value_error_of([&] { (void)td::ceil_product(seconds, rate); });
    std::string gmp_ceil = value_error_of([&] { (void)td::ceil_product_gmp(seconds, rate); });
    ASSERT_EQ(fast_ceil, gmp_ceil) << seconds;
    if (fast_ceil == "<no error>") {
      ASSERT_EQ(td::ceil_product(seconds, rate), td::ceil_product_gmp(seconds, rate))
          << seconds << " x " << rate;
    }
  }
  EXPECT_GT(checked, 10000);
}

TEST(TimelineArithmetic, CeilDivFloorsNegativeNumerators) {
  struct Row {
    std::int64_t n, d, expected;
  };
  const Row rows[] = {
      {0, 1470, 0}, {1, 1470, 1}, {1470, 1470, 1}, {1471, 1470, 2}, {-1, 1470, 0},
      {-1470, 1470, -1}, {-1471, 1470, -1}, {std::numeric_limits<std::int64_t>::min(), 1,
                                             std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<std::int64_t>::max(), 2, std::int64_t{1} << 62},
  };
  for (const Row& r : rows) EXPECT_EQ(td::ceil_div(r.n, r.d), r.expected) << r.n << "/" << r.d;
}

TEST(TimelineArithmetic, ExactRatioIsCorrectlyRounded) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(td::exact_ratio(301, 30), 10.033333333333333);
  EXPECT_EQ(td::exact_ratio(45, 30), 1.5);
  EXPECT_EQ(td::exact_ratio(9007199254740993, 1), 9007199254740992.0);  // tie to even
  EXPECT_EQ(td::exact_ratio(9007199254740995, 1), 9007199254740996.0);
  EXPECT_EQ(td::exact_ratio(kMax, 7), 1.3176245766935393e+18);
  EXPECT_EQ(td::exact_ratio((std::int64_t{1} << 62) + 12345, 3), 1.5372286728091333e+18);
  EXPECT_EQ(td::exact_ratio(1, kMax), 1.0842021724855044e-19);
  EXPECT_EQ(td::exact_ratio(-kMax, kMax), -1.0);
}

TEST(TimelineArithmetic, NonNegativeSecondsCheck) {
  const double bad[] = {std::nan(""), INFINITY, -INFINITY, -0.001};
  for (double v : bad) {
    EXPECT_EQ(value_error_of([&] { td::validate_nonnegative_seconds(v, "video_duration"); }),
              "video_duration must be a finite non-negative real number");
  }
  EXPECT_EQ(td::validate_nonnegative_seconds(0.0, "x"), 0.0);
  EXPECT_EQ(td::validate_nonnegative_seconds(0.25, "x"), 0.25);
  EXPECT_TRUE(std::signbit(td::validate_nonnegative_seconds(-0.0, "x")));
  static_assert(td::is_int(std::int64_t{30}) && !td::is_int(true) && !td::is_int(30.0));
}

// ---------------------------------------------------------------------------
// Records

// Whether a chunk can be built with or without `cue_index` / `stretch_frames`
// (checked on a dependent type so that an ill-formed build is just false).
template <class F>
constexpr bool chunk_without_cue_index = requires {
  F{.kind = tvl::timeline::ChunkKind::gap, .source_start = 0.0, .source_end = 1.0, .source_start_frame = 0,
    .source_end_frame = 30, .output_start_frame = 0, .output_end_frame = 30};
};
template <class F>
constexpr bool chunk_without_stretch = requires {
  F{.kind = tvl::timeline::ChunkKind::gap, .source_start = 0.0, .source_end = 1.0, .source_start_frame = 0,
    .source_end_frame = 30, .output_start_frame = 0, .output_end_frame = 30,
    .cue_index = std::nullopt};
};
template <class F>
constexpr bool cue_input_without_text = requires {
  F{.index = 0, .source_start = 0.0, .source_end = 1.0, .audio_samples = 0};
};
template <class F>
constexpr bool cue_input_without_samples = requires {
  F{.index = 0, .source_start = 0.0, .source_end = 1.0};
};
template <class F>
constexpr bool cue_input_with_bool_index = requires {
  F{.index = true, .source_start = 0.0, .source_end = 1.0, .audio_samples = 0};
};
template <class F>
constexpr bool cue_input_with_fractional_samples = requires {
  F{.index = 0, .source_start = 0.0, .source_end = 1.0, .audio_samples = 1.5};
};
static_assert(!chunk_without_cue_index<tvl::timeline::TimelineChunk::Fields>);
static_assert(chunk_without_stretch<tvl::timeline::TimelineChunk::Fields>);
static_assert(cue_input_without_text<tvl::timeline::TimelineCueInput::Fields>);
static_assert(!cue_input_without_samples<tvl::timeline::TimelineCueInput::Fields>);
static_assert(!cue_input_with_bool_index<tvl::timeline::TimelineCueInput::Fields>);
static_assert(!cue_input_with_fractional_samples<tvl::timeline::TimelineCueInput::Fields>);

TEST(TimelineRecords, DefaultsEqualityAndCopies) {
  tvl::timeline::TimelineCueInput a({.index = 3, .source_start = 1.0, .source_end = 2.0, .audio_samples = 100});
  EXPECT_EQ(a.text(), "");
  tvl::timeline::TimelineCueInput b = a.with_audio_samples(99);
  EXPECT_NE(a, b);
  EXPECT_EQ(b.audio_samples(), 99);
  EXPECT_EQ(b.index(), 3);
  EXPECT_EQ(b.source_start(), 1.0);
  EXPECT_EQ(b.source_end(), 2.0);
  EXPECT_EQ(b.with_audio_samples(100), a);
  EXPECT_EQ(tvl::test::with_fields(b, [](auto& f) { f.audio_samples = 100; }), a);
  EXPECT_EQ(tvl::test::with_fields(a, [](auto& f) { f.text = "x"; }).text(), "x");

  tvl::timeline::TimelineChunk gap({.kind = tvl::timeline::ChunkKind::gap, .source_start = 0.0, .source_end = 1.0,
                     .source_start_frame = 0, .source_end_frame = 30, .output_start_frame = 0,
                     .output_end_frame = 30, .cue_index = std::nullopt});
  EXPECT_EQ(gap.stretch_frames(), 0);
  EXPECT_FALSE(gap.cue_index().has_value());
  EXPECT_EQ(gap.target_frames(), 30);
  EXPECT_NE(gap, tvl::test::with_fields(gap, [](auto& f) { f.cue_index = 0; }));
  EXPECT_EQ(tvl::timeline::chunk_kind_text(tvl::timeline::ChunkKind::tail), "tail");

  std::vector<tvl::timeline::TimelineCueInput> cues = {cue(0, 1.0, 2.0, 58800, "a")};
  tvl::timeline::TimelinePlan p1 = tvl::timeline::build_timeline_plan(cues, 10.0);
  tvl::timeline::TimelinePlan p2 = tvl::timeline::build_timeline_plan(cues, 10.0);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1, tvl::test::with_fields(p2, [](auto&) {}));
  EXPECT_NE(p1, tvl::test::with_fields(p1, [](auto& f) { f.guard_frames = 3; }));
  EXPECT_EQ(tvl::test::with_fields(p1, [](auto& f) { f.total_frames = 45; }).duration(), 1.5);
}

// ---------------------------------------------------------------------------
// Cue quantisation

struct Frames {
  std::int64_t index, start, end;
  bool operator==(const Frames&) const = default;
};

std::vector<Frames> quantize(const std::vector<tvl::timeline::TimelineCueInput>& cues, double duration = 10.0) {
  std::vector<Frames> out;
  for (const auto& q : td::quantize_inputs(cues, duration, td::ceil_product(duration, 30), 30))
    out.push_back({q.index, q.source_start_frame, q.source_end_frame});
  return out;
}

TEST(TimelineQuantize, OrdersAndSnapsCues) {
  struct Row {
    const char* name;
    std::vector<tvl::timeline::TimelineCueInput> cues;
    std::vector<Frames> expected;
  };
  const std::vector<Row> rows = {
      {"empty", {}, {}},
      {"sorted by start", {cue(2, 3.0, 4.0, 0), cue(1, 1.0, 2.0, 0)}, {{1, 30, 60}, {2, 90, 120}}},
      {"same start, earlier end first; pushed",
       {cue(3, 1.0, 2.0, 0), cue(9, 1.0, 1.0000005, 0)},
       {{9, 30, 31}, {3, 31, 60}}},
      {"raised to one frame, next pushed",
       {cue(1, 1.0, 1.01, 0), cue(2, 1.01, 2.0, 0)},
       {{1, 30, 31}, {2, 31, 60}}},
      {"half up from the decimal", {cue(0, 0.35, 1.0, 0)}, {{0, 11, 30}}},
      {"touching and within tolerance",
       {cue(0, 1.0, 2.0, 0), cue(1, 2.0, 3.0, 0), cue(2, 2.9999995, 4.0, 0)},
       {{0, 30, 60}, {1, 60, 90}, {2, 90, 120}}},
      {"ends exactly at the video end", {cue(0, 9.0, 10.0, 0)}, {{0, 270, 300}}},
  };
  for (const Row& r : rows) EXPECT_EQ(quantize(r.cues), r.expected) << r.name;
  // Text and samples are carried unchanged.
  auto q = td::quantize_inputs(std::vector{cue(4, 1.0, 2.0, 77, "你好")}, 10.0, 300, 30);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].audio_samples, 77);
  EXPECT_EQ(q[0].text, "你好");
}

TEST(TimelineQuantize, RejectsBadCuesWithExactMessages) {
  struct Row {
    std::vector<tvl::timeline::TimelineCueInput> cues;
    const char* message;
  };
  const std::vector<Row> rows = {
      {{cue(7, 1.0, 2.0, 0), cue(1, 3.0, 4.0, 0), cue(2, 5.0, 6.0, 0), cue(7, -1.0, 2.0, 0)},
       "duplicate cue index: 7"},
      {{cue(0, 1.0, 2.0, 0), cue(1, -0.5, 2.0, 0)},
       "cues[1].source_start must be a finite non-negative real number"},
      {{cue(0, 1.0, NAN, 0)}, "cues[0].source_end must be a finite non-negative real number"},
      {{cue(5, 2.0, 2.0, 0)}, "cue 5 source_end must be greater than source_start"},
      {{cue(4, 9.5, 10.5, 0)},
       "cue 4 source range [9.5, 10.5) is outside video duration 10.0"},
      {{cue(4, 10.0, 10.5, 0)},
       "cue 4 source range [10.0, 10.5) is outside video duration 10.0"},
      {{cue(3, 1.0, 2.0, -1)}, "cue 3 audio_samples must be non-negative"},
      {{cue(5, 1.0, 2.0, 0), cue(2, 1.0, 2.0, 0)},
       "cue 5 overlaps cue 2; overlapping subtitle/TTS cues are not supported by advanced rendering"},
      {{cue(2, 1.0, 3.0, 0), cue(1, 2.0, 2.5, 0)},
       "cue 1 overlaps cue 2; overlapping subtitle/TTS cues are not supported by advanced rendering"},
      {{cue(8, 9.99, 10.0, 0)},
       "cue 8 cannot be assigned a non-overlapping source frame inside the video"},
      // A malformed cue later in the input wins over an earlier overlap.
      {{cue(0, 1.0, 3.0, 0), cue(1, 2.0, 2.5, 0), cue(2, 4.0, 5.0, -5)},
       "cue 2 audio_samples must be non-negative"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(value_error_of([&] { td::quantize_inputs(r.cues, 10.0, 300, 30); }), r.message);
  EXPECT_EQ(value_error_of([&] { td::quantize_inputs(std::vector{cue(0, 1e-05, 1e16, 0)}, 10.0, 300, 30); }),
            "cue 0 source range [1e-05, 1e+16) is outside video duration 10.0");
}

// ---------------------------------------------------------------------------
// Planner

struct CueRow {
  std::int64_t index;
  std::int64_t src_start, src_end, vis_start, vis_end, aud_start, aud_end;
  std::int64_t aud_start_sample, aud_end_sample, borrow, stretch;
  bool operator==(const CueRow&) const = default;
};
struct ChunkRow {
  tvl::timeline::ChunkKind kind;
  std::int64_t src_start, src_end, out_start, out_end;
  std::optional<std::int64_t> cue_index;
  std::int64_t stretch;
  bool operator==(const ChunkRow&) const = default;
};

std::vector<CueRow> cue_rows(const tvl::timeline::TimelinePlan& p) {
  std::vector<CueRow> out;
  for (const auto& c : p.cues())
    out.push_back({c.index(), c.source_start_frame(), c.source_end_frame(), c.visual_start_frame(),
                   c.visual_end_frame(), c.audio_start_frame(), c.audio_end_frame(),
                   c.audio_start_sample(), c.audio_end_sample(), c.leading_borrow_frames(),
                   c.stretch_frames()});
  return out;
}
std::vector<ChunkRow> chunk_rows(const tvl::timeline::TimelinePlan& p) {
  std::vector<ChunkRow> out;
  for (const auto& c : p.chunks())
    out.push_back({c.kind(), c.source_start_frame(), c.source_end_frame(), c.output_start_frame(),
                   c.output_end_frame(), c.cue_index(), c.stretch_frames()});
  return out;
}

const tvl::timeline::ChunkKind G = tvl::timeline::ChunkKind::gap, C = tvl::timeline::ChunkKind::cue, T = tvl::timeline::ChunkKind::tail;
const std::optional<std::int64_t> none = std::nullopt;

std::vector<tvl::timeline::TimelineCueInput> worked_example() {
  return {cue(0, 1.0, 2.0, 58800, "zero"), cue(1, 3.0, 3.5, 50000, "one"),
          cue(2, 3.5, 4.0, 22050, "two")};
}

TEST(TimelinePlanner, WorkedExampleAtDefaults) {
  tvl::timeline::TimelinePlan p = tvl::timeline::build_timeline_plan(worked_example(), 10.0);
  EXPECT_EQ(cue_rows(p), (std::vector<CueRow>{
                             {0, 30, 60, 30, 60, 30, 70, 44100, 102900, 0, 0},
                             {1, 90, 105, 90, 110, 75, 110, 110250, 160250, 15, 5},
                             {2, 105, 120, 110, 125, 110, 125, 161700, 183750, 0, 0},
                         }));
  EXPECT_EQ(chunk_rows(p), (std::vector<ChunkRow>{
                               {G, 0, 30, 0, 30, none, 0},
                               {C, 30, 60, 30, 60, 0, 0},
                               {G, 60, 90, 60, 90, none, 0},
                               {C, 90, 105, 90, 110, 1, 5},
                               {C, 105, 120, 110, 125, 2, 0},
                               {T, 120, 300, 125, 305, none, 0},
                           }));
  EXPECT_EQ(p.total_frames(), 305);
  EXPECT_EQ(p.total_samples(), 448350);
  EXPECT_EQ(p.video_duration(), 10.0);
  EXPECT_EQ(p.source_total_frames(), 300);
  EXPECT_EQ(p.max_leading_borrow_frames(), 15);
  EXPECT_EQ(p.guard_frames(), 2);
  EXPECT_EQ(p.fps(), 30);
  EXPECT_EQ(p.sample_rate(), 44100);
  EXPECT_EQ(p.cues()[1].text(), "one");
  EXPECT_EQ(p.cues()[1].source_start(), 3.0);
  EXPECT_EQ(p.cues()[1].source_end(), 3.5);
  EXPECT_EQ(p.chunks()[3].source_end(), 3.5);
  EXPECT_EQ(p.chunks()[5].source_end(), 10.0);
  EXPECT_EQ(p.duration(), 305.0 / 30.0);
}

TEST(TimelinePlanner, GuardDecidesWithALargerBorrowCap) {
  tvl::timeline::TimelinePlan p = tvl::timeline::build_timeline_plan(worked_example(), 10.0, 30, 44100, 2, 1000);
  EXPECT_EQ(p.max_leading_borrow_frames(), 30);
  EXPECT_EQ(cue_rows(p)[1], (CueRow{1, 90, 105, 90, 107, 72, 107, 105840, 155840, 18, 2}));
  EXPECT_EQ(cue_rows(p)[2], (CueRow{2, 105, 120, 107, 122, 107, 122, 157290, 179340, 0, 0}));
  EXPECT_EQ(p.total_frames(), 302);
}

TEST(TimelinePlanner, EdgeCases) {
  // No cues: one tail chunk.
  tvl::timeline::TimelinePlan empty = tvl::timeline::build_timeline_plan(std::vector<tvl::timeline::TimelineCueInput>{}, 2.0);
  EXPECT_EQ(chunk_rows(empty), (std::vector<ChunkRow>{{T, 0, 60, 0, 60, none, 0}}));
  EXPECT_EQ(empty.total_frames(), 60);

  // A cue at 0.0 with zero samples: no gap chunk, no borrow, empty audio.
  tvl::timeline::TimelinePlan zero = tvl::timeline::build_timeline_plan(std::vector{cue(0, 0.0, 1.0, 0)}, 2.0);
  EXPECT_EQ(cue_rows(zero), (std::vector<CueRow>{{0, 0, 30, 0, 30, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(chunk_rows(zero).front().kind, C);

  // Borrow limited by the real leading gap (6), the rest stretches.
  tvl::timeline::TimelinePlan tight =
      tvl::timeline::build_timeline_plan(std::vector{cue(7, 0.2, 0.3, 88200), cue(8, 0.3, 1.0, 0)}, 2.0);
  EXPECT_EQ(cue_rows(tight), (std::vector<CueRow>{
                                 {7, 6, 9, 6, 60, 0, 60, 0, 88200, 6, 51},
                                 {8, 9, 30, 60, 81, 60, 60, 88200, 88200, 0, 0},
                             }));

  // Previous audio ran to the end of its trailing gap: the next cue cannot
  // borrow; without borrowing it may start on the frame the previous ended.
  tvl::timeline::TimelinePlan guard = tvl::timeline::build_timeline_plan(
      std::vector{cue(0, 0.0, 1.0, 60 * 1470), cue(1, 2.0, 3.0, 31 * 1470)}, 3.0);
  EXPECT_EQ(cue_rows(guard), (std::vector<CueRow>{
                                 {0, 0, 30, 0, 30, 0, 60, 0, 88200, 0, 0},
                                 {1, 60, 90, 60, 91, 60, 91, 88200, 133770, 0, 1},
                             }));

  // The last cue's dub never runs past the end: it stretches instead.
  tvl::timeline::TimelinePlan last = tvl::timeline::build_timeline_plan(std::vector{cue(0, 0.5, 1.0, 50 * 1470)}, 1.0, 30,
                                          44100, 2, 0);
  EXPECT_EQ(cue_rows(last), (std::vector<CueRow>{{0, 15, 30, 15, 65, 15, 65, 22050, 95550, 0, 35}}));
  EXPECT_EQ(chunk_rows(last), (std::vector<ChunkRow>{{G, 0, 15, 0, 15, none, 0},
                                                     {C, 15, 30, 15, 65, 0, 35}}));

  // Borrow caps from milliseconds, rounded down; 25 fps has 1764 samples.
  EXPECT_EQ(tvl::timeline::build_timeline_plan(std::vector<tvl::timeline::TimelineCueInput>{}, 1.0, 30, 44100, 2, 499)
                .max_leading_borrow_frames(),
            14);
  EXPECT_EQ(tvl::timeline::build_timeline_plan(std::vector<tvl::timeline::TimelineCueInput>{}, 1.0, 25).total_samples(),
            25 * 1764);
  EXPECT_EQ(tvl::timeline::build_timeline_plan(std::vector<tvl::timeline::TimelineCueInput>{}, 1.0, 30, 44100, 0).guard_frames(), 0);

  // Durations become frames exactly.
  EXPECT_EQ(tvl::timeline::build_timeline_plan(std::vector<tvl::timeline::TimelineCueInput>{}, 1.1).source_total_frames(), 33);
  tvl::timeline::TimelinePlan snapped = tvl::timeline::build_timeline_plan(std::vector<tvl::timeline::TimelineCueInput>{}, 10.01);
  EXPECT_EQ(snapped.source_total_frames(), 301);
  EXPECT_EQ(snapped.video_duration(), 10.033333333333333);
}

// A 40-frame cue whose dub needs 50 frames, with 6 free frames before the
// next cue: the 4 frames left over go to leading borrow first, then to the
// picture, whatever the cap and the guard allow.
TEST(TimelinePlanner, OverflowBeyondTheTrailingGapSplitsIntoBorrowAndStretch) {
  struct Row {
    std::int64_t borrow_ms, guard;
    double start;  // of the 40-frame cue
    std::int64_t borrow, stretch;
  };
  const Row rows[] = {
      {500, 2, 1.0, 4, 0},   // 30 frames of real gap: all 4 borrowed
      {0, 2, 1.0, 0, 4},     // borrowing off: all 4 stretch
      {100, 2, 1.0, 3, 1},   // cap of 3 frames
      {500, 2, 0.0, 0, 4},   // no leading gap at all
      {500, 2, 0.1, 3, 1},   // leading gap of 3 frames
  };
  for (const Row& r : rows) {
    const double end = r.start + 40.0 / 30.0;
    const double next = end + 6.0 / 30.0;
    tvl::timeline::TimelinePlan p = tvl::timeline::build_timeline_plan(
        std::vector{cue(0, r.start, end, 50 * 1470), cue(1, next, next + 1.0, 0)}, 10.0, 30, 44100,
        r.guard, r.borrow_ms);
    const tvl::timeline::PlannedCue& c = p.cues()[0];
    EXPECT_EQ(c.source_frames(), 40) << r.start;
    EXPECT_EQ(p.cues()[1].source_start_frame() - c.source_end_frame(), 6) << r.start;
    EXPECT_EQ(c.leading_borrow_frames(), r.borrow) << r.borrow_ms << " " << r.start;
    EXPECT_EQ(c.stretch_frames(), r.stretch) << r.borrow_ms << " " << r.start;
    EXPECT_EQ(c.audio_end_frame(), p.cues()[1].visual_start_frame());  // runs right up to cue 1
  }
}

TEST(TimelinePlanner, ParameterErrorsInOrder) {
  const std::vector<tvl::timeline::TimelineCueInput> bad_cues = {cue(0, 5.0, 1.0, 0)};
  struct Row {
    std::int64_t fps, rate, guard, borrow_ms;
    double duration;
    const char* message;
  };
  const Row rows[] = {
      {0, 0, 2, 500, 10.0, "fps must be a positive integer"},
      {-30, 44100, 2, 500, 10.0, "fps must be a positive integer"},
      {30, 0, 2, 500, 10.0, "sample_rate must be a positive integer"},
      {24, 44100, 2, 500, 10.0,
       "sample_rate must be divisible by fps so every frame has an exact integer sample boundary"},
      {30, 44100, -1, 500, 10.0, "guard_frames must be a non-negative integer"},
      {30, 44100, 2, -1, 10.0, "max_leading_borrow_ms must be a non-negative integer"},
      {30, 44100, 2, 500, -1.0, "video_duration must be a finite non-negative real number"},
      {30, 44100, 2, 500, INFINITY, "video_duration must be a finite non-negative real number"},
      {30, 44100, 2, 500, 0.0, "video_duration must be greater than zero"},
      {30, 44100, 2, 500, 10.0, "cue 0 source_end must be greater than source_start"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(value_error_of([&] {
                tvl::timeline::build_timeline_plan(bad_cues, r.duration, r.fps, r.rate, r.guard, r.borrow_ms);
              }),
              r.message);
  }
  EXPECT_EQ(value_error_of([] { tvl::timeline::build_timeline_plan(std::vector<tvl::timeline::TimelineCueInput>{}, 1e300); }),
            "timeline value does not fit a 64-bit integer");
}

// Many random valid cue sets: the planner never breaks its own invariants
// and the chunks tile both clocks exactly.
TEST(TimelinePlanner, RandomCueSetsAlwaysTile) {
  std::mt19937_64 rng(77);
  std::int64_t planned_cues = 0, borrowed = 0, stretched = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    const int n = static_cast<int>(rng() % 40);
    const std::int64_t guard = static_cast<std::int64_t>(rng() % 4);
    const std::int64_t borrow_ms = static_cast<std::int64_t>(rng() % 1200);
    const std::int64_t fps = (rng() % 3 == 0) ? 25 : 30;
    std::vector<tvl::timeline::TimelineCueInput> cues;
    double t = static_cast<double>(rng() % 3000) / 1000.0;
    for (int i = 0; i < n; ++i) {
      double length = 0.001 + static_cast<double>(rng() % 4000) / 1000.0;
      if (rng() % 5 == 0) t -= 0.0000007;  // within the overlap tolerance
      if (t < 0) t = 0;
      const std::int64_t samples = static_cast<std::int64_t>(rng() % (44100 * 8));
      cues.push_back(cue(i * 3 + 1, t, t + length, samples, std::to_string(i)));
      t += length + static_cast<double>(rng() % 3) * static_cast<double>(rng() % 1500) / 1000.0;
    }
    const double duration = t + static_cast<double>(rng() % 2000) / 1000.0 + 0.001;
    std::shuffle(cues.begin(), cues.end(), rng);
    tvl::timeline::TimelinePlan p = [&] {
      try {
        return tvl::timeline::build_timeline_plan(cues, duration, fps, 44100, guard, borrow_ms);
      } catch (const ValueError& e) {
        // Only a cue squeezed out at the very end may be refused.
        EXPECT_NE(std::string(e.what()).find("cannot be assigned"), std::string::npos) << e.what();
        ++refused;
        return tvl::timeline::build_timeline_plan(std::vector<tvl::timeline::TimelineCueInput>{}, duration, fps);
      }
    }();
    std::int64_t src = 0, out = 0, stretch = 0;
    for (const auto& c : p.chunks()) {
      ASSERT_EQ(c.source_start_frame(), src);
      ASSERT_EQ(c.output_start_frame(), out);
      ASSERT_GT(c.source_frames(), 0);
      ASSERT_EQ(c.target_frames(), c.source_frames() + c.stretch_frames());
      src = c.source_end_frame();
      out = c.output_end_frame();
    }
    planned_cues += static_cast<std::int64_t>(p.cues().size());
    for (const auto& c : p.cues()) {
      stretch += c.stretch_frames();
      borrowed += c.leading_borrow_frames();
      ASSERT_EQ(c.audio_end_sample() - c.audio_start_sample(), c.audio_samples());
      ASSERT_LE(c.audio_end_frame(), p.total_frames());
    }
    ASSERT_EQ(src, p.source_total_frames());
    ASSERT_EQ(out, p.total_frames());
    ASSERT_EQ(p.total_frames(), p.source_total_frames() + stretch);
    ASSERT_EQ(p.total_samples(), p.total_frames() * (44100 / fps));
    stretched += stretch;
  }
  // The generator really exercises borrowing and stretching.
  EXPECT_GT(planned_cues, 5000);
  EXPECT_GT(borrowed, 0);
  EXPECT_GT(stretched, 0);
  EXPECT_LT(refused, 40);
}

// ---------------------------------------------------------------------------
// Micro speed-ups

TEST(TimelineMicroSpeedups, FactorsFromTheSourceRoom) {
  // Cue 1: 60 source frames, 20 frames after cue 0's end, 2 before cue 2;
  // with the 15-frame borrow cap its room is 77 frames.
  auto room_case = [](std::int64_t samples) {
    return std::vector{cue(0, 0.0, 20.0 / 30, 0), cue(1, 40.0 / 30, 100.0 / 30, samples),
                       cue(2, 102.0 / 30, 4.0, 0)};
  };
  auto f = tvl::timeline::plan_micro_speedups(room_case(117600), 10.0);  // 80 frames in a room of 77
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].index, 1);
  EXPECT_EQ(f[0].factor, 80.0 / 77.0);
  EXPECT_TRUE(tvl::timeline::plan_micro_speedups(room_case(77 * 1470), 10.0).empty());      // fits exactly
  EXPECT_TRUE(tvl::timeline::plan_micro_speedups(room_case(77 * 1470 + 1), 10.0).empty());  // 78/77 saves < 1

  // Cue 5 (frames 0 to 3, no leading room) followed by cue 6 at frame
  // `room`: `frames` of audio in a room of `room` frames.
  auto single = [](std::int64_t audio_frames, std::int64_t room) {
    const double next = static_cast<double>(room) / 30.0;
    return tvl::timeline::plan_micro_speedups(
        std::vector{cue(5, 0.0, 0.1, audio_frames * 1470 - 1469), cue(6, next, next + 0.5, 0)},
        100.0);
  };
  struct Row {
    std::int64_t frames, room;
    double factor;  // 0: none
  };
  const Row rows[] = {
      {100, 80, 1.1},  // 1.25 capped
      {10, 9, 0.0},    // capped 1.1 saves only 0.909 frames
      {11, 10, 1.1},   // saves exactly 1.0
      {12, 11, 12.0 / 11.0},
      {48, 47, 0.0},   // the double saving lands just below 1.0
      {9, 9, 0.0},     // fits
  };
  for (const Row& r : rows) {
    auto got = single(r.frames, r.room);
    if (r.factor == 0.0) {
      EXPECT_TRUE(got.empty()) << r.frames << "/" << r.room;
    } else {
      ASSERT_EQ(got.size(), 1u) << r.frames << "/" << r.room;
      EXPECT_EQ(got[0].index, 5);
      EXPECT_EQ(got[0].factor, r.factor) << r.frames << "/" << r.room;
    }
  }
  // 10 frames of room: 14700 samples fit, 14701 are 11 frames and get 1.1.
  auto whole = [](std::int64_t samples) {
    return tvl::timeline::plan_micro_speedups(std::vector{cue(0, 0.0, 10.0 / 30, samples)}, 10.0 / 30);
  };
  EXPECT_TRUE(whole(14700).empty());
  ASSERT_EQ(whole(14701).size(), 1u);
  EXPECT_EQ(whole(14701)[0].factor, 1.1);

  // The first cue's leading room is min(start frame, borrow cap): 30 -> 15,
  // so 70 frames meet a room of 45 and get the cap.
  auto capped = tvl::timeline::plan_micro_speedups(std::vector{cue(0, 1.0, 2.0, 70 * 1470)}, 2.0);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].factor, 1.1);
  // Leading room counts only the real source gap: cue 1 starts where cue 0
  // ends, so 32 frames over a room of 30 get 32/30.
  auto touching = tvl::timeline::plan_micro_speedups(
      std::vector{cue(0, 0.0, 1.0, 0), cue(1, 1.0, 2.0, 32 * 1470)}, 2.0);
  ASSERT_EQ(touching.size(), 1u);
  EXPECT_EQ(touching[0].factor, 32.0 / 30.0);
  EXPECT_TRUE(tvl::timeline::plan_micro_speedups(std::vector{cue(0, 1.0, 2.0, 70 * 1470)}, 2.0, 30, 44100, 1.0).empty());
  EXPECT_TRUE(tvl::timeline::plan_micro_speedups(std::vector<tvl::timeline::TimelineCueInput>{}, 2.0).empty());
}

TEST(TimelineMicroSpeedups, ParameterErrors) {
  const std::vector<tvl::timeline::TimelineCueInput> cues = {cue(0, 1.0, 2.0, 0), cue(1, 1.5, 2.5, 0)};
  struct Row {
    std::int64_t fps, rate;
    double speedup;
    std::int64_t borrow_ms;
    double duration;
    const char* message;
  };
  const Row rows[] = {
      {0, 0, 1.1, 500, 10.0, "fps must be a positive integer"},
      {30, -1, 1.1, 500, 10.0, "sample_rate must be a positive integer"},
      {40, 44100, 1.1, 500, 10.0, "sample_rate must be divisible by fps"},
      {30, 44100, 1.1, -1, 10.0, "max_leading_borrow_ms must be a non-negative integer"},
      {30, 44100, 0.99, 500, 10.0, "max_speedup must be a finite value not below 1.0"},
      {30, 44100, INFINITY, 500, 10.0, "max_speedup must be a finite value not below 1.0"},
      {30, 44100, NAN, 500, 10.0, "max_speedup must be a finite value not below 1.0"},
      {30, 44100, 1.1, 500, NAN, "video_duration must be a finite non-negative real number"},
      {30, 44100, 1.1, 500, 0.0, "video_duration must be greater than zero"},
      {30, 44100, 1.1, 500, 10.0,
       "cue 1 overlaps cue 0; overlapping subtitle/TTS cues are not supported by advanced rendering"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(value_error_of([&] {
                tvl::timeline::plan_micro_speedups(cues, r.duration, r.fps, r.rate, r.speedup, r.borrow_ms);
              }),
              r.message);
  }
  EXPECT_NO_THROW(tvl::timeline::plan_micro_speedups(std::vector<tvl::timeline::TimelineCueInput>{}, 1.0, 25));
}

}  // namespace
