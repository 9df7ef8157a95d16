// The timeline plan validator: hand-broken plans, one or more per family of
// checks, each failing with exactly its message.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/plans.hpp"
#include "timeline/render_timeline.hpp"
#include "timeline/render_timeline_detail.hpp"

namespace {

using namespace tvl;
namespace td = tvl::timeline::timeline_detail;

// Takes the source range in seconds and the dub length in samples. The plans here run at 30 fps
// and 44100 Hz, so one frame is 1470 samples: 1.0 to 2.0 seconds becomes frames 30 to 60, and
// 58800 samples make exactly 40 frames.
tvl::timeline::TimelineCueInput cue(std::int64_t index, double start, double end, std::int64_t samples) {
  return tvl::timeline::TimelineCueInput(
      {.index = index, .source_start = start, .source_end = end, .audio_samples = samples});
}

// Cues 0 (30-60), 1 (90-105, borrow 15, stretch 5), 2 (105-120); chunks
// gap, cue 0, gap, cue 1, cue 2, tail; 300 source and 305 output frames.
tvl::timeline::TimelinePlan base_plan() {
  // Cue 0 needs 40 frames for a 30-frame picture; the 30 free frames behind it take the other 10,
  // so it is not stretched and its audio spans 30-70. Cue 1's 50000 samples round up to 35 frames:
  // 15 of its own, 15 borrowed in front, none free behind, which leaves 5 of stretch. Its audio
  // spans 75-110, and cue 2 moves from 105 to output frame 110. The 305 output frames equal 448350
  // samples. The broken plans below rest on these numbers, so changing an input here means
  // recomputing them.
  return tvl::timeline::build_timeline_plan(
      std::vector{cue(0, 1.0, 2.0, 58800), cue(1, 3.0, 3.5, 50000), cue(2, 3.5, 4.0, 22050)}, 10.0);
}

using PlanEdit = std::function<void(tvl::timeline::TimelinePlan::Fields&)>;
using CueEdit = std::function<void(tvl::timeline::PlannedCue::Fields&)>;
using ChunkEdit = std::function<void(tvl::timeline::TimelineChunk::Fields&)>;

// The position i counts within the plan's cue vector and is not the cue's own index field; it must
// exist, because the subscript is unchecked. The closure captures by copy since it runs after
// on_cue has returned.
PlanEdit on_cue(std::size_t i, CueEdit edit) {
  return [=](tvl::timeline::TimelinePlan::Fields& f) { f.cues.value[i] = tvl::test::with_fields(f.cues.value[i], edit); };
}
// Same scheme for chunks. Gaps occupy positions too, so in the base plan cue 0 is chunk 1, cue 1
// is chunk 3, cue 2 is chunk 4 and the tail is chunk 5.
PlanEdit on_chunk(std::size_t i, ChunkEdit edit) {
  return [=](tvl::timeline::TimelinePlan::Fields& f) { f.chunks.value[i] = tvl::test::with_fields(f.chunks.value[i], edit); };
}
// Applies the edits in order to the same fields, so a later edit sees the result of an earlier
// one. Validation runs only on the finished plan, which lets several fields change together
// without a half-edited state being checked.
PlanEdit all_of(std::vector<PlanEdit> edits) {
  return [=](tvl::timeline::TimelinePlan::Fields& f) {
    for (const auto& e : edits) e(f);
  };
}

// Turns the outcome into a string so that valid and broken plans are compared the same way. Only
// the invariant error is caught; an exception of another type leaves this function and fails the
// test instead of being mistaken for a validator message.
std::string failure_of(const tvl::timeline::TimelinePlan& plan) {
  try {
    td::validate_plan(plan);
  } catch (const tvl::timeline::TimelineInvariantError& e) {
    return e.what();
  }
  // Reached only when validate_plan returns normally. The marker differs from every message in the
  // table, so a defect that goes unnoticed shows up as a mismatch.
  return "<valid>";
}

// One row of the table. The plan is built by a factory when its row is reached, the message must
// match in full, and the family serves only as a label in the failure output.
struct BrokenPlan {
  const char* family;
  std::function<tvl::timeline::TimelinePlan()> make;
  const char* message;
};

// Builds a new base plan on each call, so an edit made for one row cannot carry over into the
// next.
tvl::timeline::TimelinePlan edited(PlanEdit edit) { return tvl::test::with_fields(base_plan(), edit); }

// Guards the other tests: if the unedited base plan failed, a broken row could report that failure
// and not its own. The second plan is written out by hand, with 2.0 seconds at 30 fps giving 60
// frames on both the source and output side.
TEST(TimelineValidator, ValidPlansPass) {
  EXPECT_EQ(failure_of(base_plan()), "<valid>");
  // No cues: a single tail chunk over the whole source.
  tvl::timeline::TimelinePlan empty(tvl::timeline::TimelinePlan::Fields{
      .fps = 30, .sample_rate = 44100, .video_duration = 2.0, .source_total_frames = 60,
      .chunks = std::vector{tvl::timeline::TimelineChunk({.kind = tvl::timeline::ChunkKind::tail, .source_start = 0.0,
                                           .source_end = 2.0, .source_start_frame = 0,
                                           .source_end_frame = 60, .output_start_frame = 0,
                                           .output_end_frame = 60, .cue_index = std::nullopt})},
      .cues = std::vector<tvl::timeline::PlannedCue>{}, .total_frames = 60, .total_samples = 60 * 1470,
      .guard_frames = 2, .max_leading_borrow_frames = 15});
  EXPECT_EQ(failure_of(empty), "<valid>");
}

// Where one changed field would trip an earlier check, the row also adjusts the dependent fields,
// so that the plan stays consistent up to the check it targets. A new row needs the same care.
TEST(TimelineValidator, BrokenPlansFailAtTheirCheck) {
  // Most single-field rows miss the correct value by one: 448351 samples against 305 * 1470 =
  // 448350, or an audio end of 102901 against 44100 + 58800 = 102900. The first row breaks both
  // fps and sample rate to show that fps is examined first.
  const std::vector<BrokenPlan> rows = {
      // Clocks of the plan.
      {"clock", [] { return edited([](auto& f) { f.fps = 0; f.sample_rate = 0; }); },
       "fps must be positive"},
      {"clock", [] { return edited([](auto& f) { f.sample_rate = 0; }); },
       "sample_rate must be positive"},
      {"clock", [] { return edited([](auto& f) { f.sample_rate = 44101; }); },
       "non-integral samples per frame"},
      {"clock", [] { return edited([](auto& f) { f.source_total_frames = 0; }); },
       "source timeline must not be empty"},
      {"clock", [] { return edited([](auto& f) { f.total_frames = 299; }); },
       "output shortened source"},
      {"clock", [] { return edited([](auto& f) { f.total_samples = 448351; }); },
       "total sample clock disagrees with total frame clock"},
      // Cue identity and source range.
      {"cue source", [] { return edited(on_cue(2, [](auto& c) { c.index = 0; })); },
       "duplicate planned cue 0"},
      {"cue source",
       [] {
         // Cue 1 starts one frame inside cue 0, whose stretch already
         // absorbs the (negative) trailing gap that this implies.
         return tvl::test::with_fields(
             tvl::timeline::build_timeline_plan(std::vector{cue(0, 1.0, 2.0, 0), cue(1, 2.0, 3.0, 0)}, 3.0),
             all_of({on_cue(0, [](auto& c) { c.stretch_frames = 1; c.visual_end_frame = 61; }),
                     on_cue(1, [](auto& c) { c.source_start_frame = 59; })}));
       },
       "overlapping source cues"},
      {"cue source", [] { return edited(on_cue(1, [](auto& c) { c.source_start_frame = 59; })); },
       "cue stretch does not follow trailing/leading borrowing policy"},  // cue 0 sees it first
      {"cue source", [] { return edited(on_cue(0, [](auto& c) { c.source_end_frame = 30; })); },
       "empty source cue"},
      {"cue source", [] { return edited(on_cue(2, [](auto& c) { c.source_end_frame = 301; })); },
       "cue past source end"},
      {"cue source",
       [] { return edited(on_cue(0, [](auto& c) { c.source_start = std::nextafter(1.0, 2.0); })); },
       "cue source seconds disagree with frame boundaries"},
      // Cue clock arithmetic.
      {"cue clock", [] { return edited(on_cue(0, [](auto& c) { c.stretch_frames = -1; })); },
       "negative stretch"},
      {"cue clock", [] { return edited(on_cue(0, [](auto& c) { c.leading_borrow_frames = -1; })); },
       "negative leading borrow"},
      {"cue clock", [] { return edited(on_cue(2, [](auto& c) { c.visual_start_frame = 109; })); },
       "cue visual start is off the accumulated output clock"},
      {"cue clock", [] { return edited(on_cue(0, [](auto& c) { c.visual_end_frame = 61; })); },
       "cue visual target does not equal source plus stretch"},
      {"cue clock", [] { return edited(on_cue(0, [](auto& c) { c.audio_start_frame = 29; })); },
       "cue audio start disagrees with leading borrow"},
      {"cue clock", [] { return edited(on_cue(0, [](auto& c) { c.audio_end_frame = 71; })); },
       "cue audio frame span is wrong"},
      {"cue clock", [] { return edited(on_cue(0, [](auto& c) { c.audio_start_sample = 44101; })); },
       "cue audio sample start is not on its frame boundary"},
      {"cue clock", [] { return edited(on_cue(0, [](auto& c) { c.audio_end_sample = 102901; })); },
       "cue exact audio sample length was not preserved"},
      {"cue clock",
       [] {
         // A first cue at frame 0 that claims one frame of leading borrow.
         return tvl::test::with_fields(
             tvl::timeline::build_timeline_plan(std::vector{cue(0, 0.0, 1.0, 40 * 1470)}, 2.0),
             on_cue(0, [](auto& c) {
               // All five fields move together. With 40 frames of audio starting one frame early,
               // the span is -1 to 39, which agrees with the claimed borrow, so the negative start
               // is the only thing left to object to.
               c.leading_borrow_frames = 1;
               c.audio_start_frame = -1;
               c.audio_end_frame = 39;
               // One frame before zero, so the start still lies on a frame boundary.
               c.audio_start_sample = -1470;
               // Gives 57330, which is also 39 * 1470; the exact sample length of 40 frames is
               // preserved.
               c.audio_end_sample = -1470 + 40 * 1470;
             }));
       },
       "cue audio starts before output"},
      // Borrowing policy.
      {"borrow", [] { return edited([](auto& f) { f.max_leading_borrow_frames = 14; }); },
       "leading borrow exceeds configured cap"},
      {"borrow",
       [] {
         // Source length 15 plus stretch 6 gives 21, and 90 + 21 = 111, so the visual arithmetic
         // holds. Only the policy, which asks for 5 frames of stretch here, can reject the plan.
         return edited(on_cue(1, [](auto& c) {
           c.stretch_frames = 6;
           c.visual_end_frame = 111;
         }));
       },
       "cue stretch does not follow trailing/leading borrowing policy"},
      {"borrow",
       [] {
         // Cue 1 (66-75) has a 6-frame real gap but claims 10 frames of borrow.
         tvl::timeline::TimelinePlan p = tvl::timeline::build_timeline_plan(
             std::vector{cue(0, 1.0, 2.0, 0), cue(1, 2.2, 2.5, 100 * 1470)}, 2.5);
         // The cap is raised to 100, well above the claimed 10 frames, so the cap check cannot
         // answer in place of the gap check.
         return tvl::test::with_fields(p, all_of({[](auto& f) { f.max_leading_borrow_frames = 100; },
                                                 on_cue(1, [](auto& c) {
                                                   c.leading_borrow_frames = 10;
                                                   // The audio needs 100 frames and the cue has 9; the
                                                   // missing 91 less the 10 borrowed leave 81. The
                                                   // visual end follows as 66 + 9 + 81 = 156.
                                                   c.stretch_frames = 81;
                                                   c.visual_end_frame = 156;
                                                   // Visual start 66 less the 10 borrowed frames. That
                                                   // is 4 frames before cue 0's source end at 60, which
                                                   // is the defect under test.
                                                   c.audio_start_frame = 56;
                                                   c.audio_end_frame = 156;
                                                   c.audio_start_sample = 56 * 1470;
                                                   c.audio_end_sample = 56 * 1470 + 100 * 1470;
                                                 })}));
       },
       "leading borrow crosses the real source gap"},
      {"borrow", [] { return edited([](auto& f) { f.guard_frames = 6; }); },
       "borrowed leading audio violates the inter-cue guard"},
      {"borrow",
       [] {
         // Cue 0's dub (46 frames) runs to output frame 76, one past cue 1's
         // borrowed start at 75; a negative guard lets the guard check pass,
         // so only the plain overlap check can catch it.
         return edited(all_of({[](auto& f) { f.guard_frames = -1; },
                               on_cue(0, [](auto& c) {
                                 // The dub exceeds the 30-frame picture by 16 frames, which still
                                 // fits the 30-frame gap behind it. Zero stretch therefore stays
                                 // correct and the borrowing policy has nothing to report.
                                 c.audio_samples = 46 * 1470;
                                 c.audio_end_frame = 76;
                                 c.audio_end_sample = 44100 + 46 * 1470;
                               })}));
       },
       "planned cue audio overlaps previous cue audio"},
      // Output length.
      {"output",
       [] { return edited([](auto& f) { f.total_frames = 306; f.total_samples = 306 * 1470; }); },
       "total frames disagree with accumulated stretch"},
      // Chunks.
      {"chunk", [] { return edited(on_chunk(2, [](auto& c) { c.kind = static_cast<tvl::timeline::ChunkKind>(7); })); },
       "invalid chunk kind 7"},
      {"chunk", [] { return edited(on_chunk(1, [](auto& c) { c.source_start_frame = 31; })); },
       "source chunks are not contiguous"},
      {"chunk", [] { return edited(on_chunk(1, [](auto& c) { c.output_start_frame = 31; })); },
       "output chunks are not contiguous"},
      {"chunk", [] { return edited(on_chunk(0, [](auto& c) { c.source_end_frame = 0; })); },
       "empty source chunk"},
      {"chunk", [] { return edited(on_chunk(0, [](auto& c) { c.output_end_frame = 0; })); },
       "empty output chunk"},
      {"chunk",
       [] { return edited(on_chunk(0, [](auto& c) { c.source_end = std::nextafter(1.0, 0.0); })); },
       "chunk seconds disagree with source frames"},
      {"chunk", [] { return edited(on_chunk(1, [](auto& c) { c.cue_index = std::nullopt; })); },
       "cue chunk has no cue index"},
      {"chunk", [] { return edited(on_chunk(4, [](auto& c) { c.cue_index = 1; })); },
       "duplicate cue chunk"},
      {"chunk", [] { return edited(on_chunk(3, [](auto& c) { c.stretch_frames = 4; })); },
       "cue chunk target does not equal source plus stretch"},
      {"chunk", [] { return edited(on_chunk(0, [](auto& c) { c.cue_index = 0; })); },
       "non-cue chunk carries cue index"},
      {"chunk", [] { return edited(on_chunk(5, [](auto& c) { c.stretch_frames = 1; })); },
       "gap/tail chunk was stretched"},
      {"chunk", [] { return edited(on_chunk(5, [](auto& c) { c.output_end_frame = 306; })); },
       "gap/tail changed duration"},
      // Coverage and the cue-to-chunk correspondence.
      {"coverage", [] { return edited([](auto& f) { f.chunks.value.pop_back(); }); },
       "chunks do not cover source video"},
      {"coverage",
       [] {
         // Cue 1's chunk loses a frame of stretch; the rest moves up.
         return edited(all_of({on_chunk(3, [](auto& c) { c.stretch_frames = 4; c.output_end_frame = 109; }),
                               on_chunk(4, [](auto& c) { c.output_start_frame = 109; c.output_end_frame = 124; }),
                               on_chunk(5, [](auto& c) { c.output_start_frame = 124; c.output_end_frame = 304; })}));
       },
       "chunks do not cover output video"},
      {"coverage",
       [] {
         // Cue 2 has no stretch, so its chunk is 15 frames long in source and output and passes as
         // a gap once the index is removed. What remains is two cue chunks for three cues.
         return edited(on_chunk(4, [](auto& c) {
           c.kind = tvl::timeline::ChunkKind::gap;
           c.cue_index = std::nullopt;
         }));
       },
       "not every cue has one video chunk"},
      {"coverage", [] { return edited(on_chunk(4, [](auto& c) { c.cue_index = 5; })); },
       "missing cue chunk 2"},
      {"coverage",
       [] {
         // Cue 1's chunk is one frame longer than its visual range (its own
         // target still matches its stretch); cue 2's chunk compensates.
         return edited(all_of({on_chunk(3, [](auto& c) { c.stretch_frames = 6; c.output_end_frame = 111; }),
                               on_chunk(4, [](auto& c) {
                                 // Source length 15 less 1 gives 14 frames, matching output 111 to
                                 // 125, so this chunk is consistent in itself and the tail still
                                 // begins at 125. The mismatch with cue 1's visual end at 110 is
                                 // left to be found.
                                 c.stretch_frames = -1;
                                 c.output_start_frame = 111;
                               })}));
       },
       "cue chunk 1 disagrees with planned cue"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the results of the rows after it.
  for (const BrokenPlan& r : rows) EXPECT_EQ(failure_of(r.make()), r.message) << r.family;
}

// Each plan here carries two defects or one that several checks could notice, and the expected
// message shows which check runs first. Reordering checks in the validator breaks this test even
// if each check still works.
TEST(TimelineValidator, StopsAtTheFirstBrokenCheck) {
  // A broken clock wins over a broken cue, a broken cue over a broken chunk,
  // and within a cue the table order decides.
  EXPECT_EQ(failure_of(edited(all_of({[](auto& f) { f.sample_rate = 44101; },
                                      on_cue(1, [](auto& c) { c.source_start_frame = 59; })}))),
            "non-integral samples per frame");
  // The chunk edit is listed first, yet the cue message is expected: the order of the edits has no
  // influence, only the order of the checks.
  EXPECT_EQ(failure_of(edited(all_of({on_chunk(0, [](auto& c) { c.cue_index = 0; }),
                                      on_cue(2, [](auto& c) { c.audio_end_sample = 1; })}))),
            "cue exact audio sample length was not preserved");
  EXPECT_EQ(failure_of(edited(on_cue(0, [](auto& c) {
              // Equal to the cue's start frame, so the source range is empty. The stretch of -1
              // would give "negative stretch" if that check came earlier.
              c.source_end_frame = 30;
              c.stretch_frames = -1;
            }))),
            "empty source cue");
  // Borrowing while the overflow still fits the trailing gap is caught by
  // the stretch policy, which comes before the trailing-gap check.
  EXPECT_EQ(failure_of(edited(on_cue(0, [](auto& c) {
              // The audio fields follow the borrow: 30 - 1 = 29 for the start, and 29 + 40 = 69
              // for the end.
              c.leading_borrow_frames = 1;
              c.audio_start_frame = 29;
              c.audio_end_frame = 69;
              c.audio_start_sample = 29 * 1470;
              // Gives 101430, which is 69 * 1470, so the sample clock agrees with the shifted
              // frames.
              c.audio_end_sample = 29 * 1470 + 58800;
            }))),
            "cue stretch does not follow trailing/leading borrowing policy");
}

// Callers may catch the general runtime error, so the test catches by the base type and then
// checks the concrete type behind the reference.
TEST(TimelineValidator, PlannerRaisesTheInvariantErrorAsARuntimeError) {
  try {
    td::invariant(false, "x");
    // Reached only if invariant returned despite the false condition.
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "x");
    EXPECT_NE(dynamic_cast<const tvl::timeline::TimelineInvariantError*>(&e), nullptr);
  }
  // A true condition must not throw. The message is passed as a std::string here and as a literal
  // above, so both forms have to be accepted.
  EXPECT_NO_THROW(td::invariant(true, std::string("y")));
}

}  // namespace
