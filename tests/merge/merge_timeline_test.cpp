/*
 * Checks the ffmpeg filter strings, subtitle events and batch splits derived from a timeline plan,
 * which is written here as pairs of source and target frame counts. The filter chains build on one
 * another: the source is brought to a fixed rate and an exact length, cut into chunks, stretched
 * where the target is longer, and joined. Most filter text is compared whole, so a reordered
 * filter fails a test even if the picture would stay the same. The tests share no state.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "merge/source_segments.hpp"
#include "merge/timeline_filters.hpp"
#include "merge/timeline_subtitles.hpp"
#include "platform/errors.hpp"
#include "support/plans.hpp"
#include "support/test_util.hpp"

namespace {

using namespace tvl::merge;
using tvl::test::plan_of;

TEST(MergeTimeline, SealedSourceChain) {
  // Order matters: tpad repeats the last frame without end, and the trim after it makes the stream
  // finite. A short source is thus filled up to 300 frames and a long one cut there.
  EXPECT_EQ(sealed_source_filter(300),
            "setpts=PTS-STARTPTS,fps=fps=30:start_time=0:round=near,tpad=stop=-1:stop_mode=clone,trim=end_frame=300,"
            "settb=expr=1/30,setpts=N");
  EXPECT_EQ(sealed_source_filter(7, 25),
            "setpts=PTS-STARTPTS,fps=fps=25:start_time=0:round=near,tpad=stop=-1:stop_mode=clone,trim=end_frame=7,"
            "settb=expr=1/25,setpts=N");
}

TEST(MergeTimeline, ChunkTransformChains) {
  // Trim keeps the timestamps of the full source, so a chunk is shifted back to zero before it is
  // renumbered.
  const std::string base = "setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N";
  auto end = [](int t) {
    return ",tpad=stop=-1:stop_mode=clone,trim=end_frame=" + std::to_string(t) + ",settb=expr=1/30,setpts=N";
  };
  // AVTB counts microseconds. In the 1/30 base a ratio of 1.5 would put frame 1 at tick 1.5, which
  // has to be rounded.
  auto blend = [](const char* ratio) {
    return std::string(",tpad=stop=2:stop_mode=clone,settb=AVTB,setpts=") + ratio + "*PTS,minterpolate=fps=30:mi_mode=blend";
  };
  struct Case {
    std::int64_t s, t;
    const char* mode;
    std::string want;
  };
  // The ratio is (t - 1) / (s - 1), so the first and last source frames land on the first and last
  // output frames: 10 to 19 gives 18 / 9 = 2. A single source frame would divide by zero and is
  // repeated instead. An equal or shorter target adds nothing, not even a trim.
  const std::vector<Case> cases = {
      {60, 60, "frame_blend", base},
      {60, 40, "freeze_frame", base},
      {60, 90, "freeze_frame", base + end(90)},
      {10, 19, "frame_blend", base + blend("2.000000000000") + end(19)},
      {3, 4, "frame_blend", base + blend("1.500000000000") + end(4)},
      {4, 6, "frame_blend", base + blend("1.666666666667") + end(6)},
      {1, 5, "frame_blend", base + end(5)},
      {10, 19, "rife", base + end(19)},  // only "frame_blend" blends here
  };
  for (const Case& c : cases) EXPECT_EQ(cfr_chunk_transform_filter(c.s, c.t, c.mode), c.want) << c.s << "->" << c.t;
  EXPECT_EQ(transform_mode(tvl::alignment::MergeStrategy::FreezeFrame), "freeze_frame");
  EXPECT_EQ(transform_mode(tvl::alignment::MergeStrategy::FrameBlend), "frame_blend");
  // Rife becomes frame_blend here, while the plain string "rife" passed to
  // cfr_chunk_transform_filter just repeats the last frame.
  EXPECT_EQ(transform_mode(tvl::alignment::MergeStrategy::Rife), "frame_blend");
  EXPECT_EQ(transform_mode(tvl::alignment::MergeStrategy::Unknown), "frame_blend");
}

TEST(MergeTimeline, GraphOfAThreeChunkPlanWithSubtitles) {
  // Sources add up to 300 and targets to 330, the end_frame values before the split and after the
  // concat.
  const auto plan = plan_of({{90, 90}, {60, 90}, {150, 150}});
  const TimelineGraph g = timeline_graph(plan, tvl::alignment::MergeStrategy::FreezeFrame, "ass=_timeline_subtitles.ass");
  const std::vector<std::string> want = {
      "[0:v:0]setpts=PTS-STARTPTS,fps=fps=30:start_time=0:round=near,tpad=stop=-1:stop_mode=clone,trim=end_frame=300,"
      "settb=expr=1/30,setpts=N,split=3[source0][source1][source2]",
      "[source0]trim=start_frame=0:end_frame=90,setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N[chunk0]",
      "[source1]trim=start_frame=90:end_frame=150,setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N,tpad=stop=-1:stop_mode="
      "clone,trim=end_frame=90,settb=expr=1/30,setpts=N[chunk1]",
      "[source2]trim=start_frame=150:end_frame=300,setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N[chunk2]",
      "[chunk0][chunk1][chunk2]concat=n=3:v=1:a=0,tpad=stop=-1:stop_mode=clone,trim=end_frame=330,settb=expr=1/30,"
      "setpts=N[outv]",
      "[outv]ass=_timeline_subtitles.ass[subtitled]",
  };
  EXPECT_EQ(g.parts, want);
  EXPECT_EQ(g.output_label, "[subtitled]");
}

TEST(MergeTimeline, GraphShapes) {
  const auto one = plan_of({{30, 45}});
  TimelineGraph g = timeline_graph(one, tvl::alignment::MergeStrategy::FrameBlend, "");
  // One chunk needs neither split nor concat, so its own label is the output.
  ASSERT_EQ(g.parts.size(), 2u);
  EXPECT_EQ(g.parts[0].find("split"), std::string::npos);
  EXPECT_EQ(g.parts[0].substr(g.parts[0].size() - 9), "[source0]");
  EXPECT_EQ(g.output_label, "[chunk0]");
  EXPECT_NE(g.parts[1].find("minterpolate"), std::string::npos);
  g = timeline_graph(one, tvl::alignment::MergeStrategy::FrameBlend, "ass=x.ass");
  EXPECT_EQ(g.parts.back(), "[chunk0]ass=x.ass[subtitled]");
  EXPECT_EQ(g.output_label, "[subtitled]");
  g = timeline_graph(plan_of({{10, 10}, {5, 8}}), tvl::alignment::MergeStrategy::Rife, "");
  EXPECT_EQ(g.parts.size(), 4u);
  EXPECT_EQ(g.output_label, "[outv]");
  EXPECT_NE(g.parts[2].find("minterpolate"), std::string::npos);  // "rife" blends in one pass
  EXPECT_EQ(tvl::test::error_of([] { timeline_graph(plan_of({}), tvl::alignment::MergeStrategy::FreezeFrame, ""); }), "时间轴没有可渲染的视频片段");
}

TEST(MergeTimeline, SubtitleEventsFromThePlan) {
  using tvl::test::planned_cue;
  // Cue times are samples at 44100 per second: 110250 becomes 2.5. Blank cues are dropped, U+3000
  // counting as blank, but kept text is not trimmed and a cue of zero length stays.
  const auto plan = plan_of({{30, 30}}, 30,
                            {planned_cue(0, 44100, 110250, "  spaced  "), planned_cue(1, 0, 100, " \u3000 "),
                             planned_cue(2, 5000, 5000, "empty audio"), planned_cue(3, 1, 3, "")});
  const std::vector<tvl::subtitles::SubtitleEvent> want = {{1.0, 2.5, "  spaced  "},
                                                          {5000.0 / 44100, 5000.0 / 44100, "empty audio"}};
  EXPECT_EQ(subtitle_events_from_plan(plan), want);
  EXPECT_TRUE(subtitle_events_from_plan(plan_of({{30, 30}}, 30, {planned_cue(0, 0, 9, " ")})).empty());
}

TEST(MergeTimeline, SourceBatches) {
  struct Case {
    std::size_t chunks;
    std::vector<SourceBatch> want;
  };
  // Batches are half-open chunk ranges of at most 512.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {{0, 1}}},
      {512, {{0, 512}}},
      {513, {{0, 512}, {512, 513}}},
      {1025, {{0, 512}, {512, 1024}, {1024, 1025}}},
  };
  for (const Case& c : cases) EXPECT_EQ(source_batches(c.chunks), c.want) << c.chunks;
}

TEST(MergeTimeline, BatchFiltersAndKeyFrames) {
  const auto plan = plan_of({{45, 45}, {55, 80}, {30, 30}});
  const SourceBatch all{0, 3};
  EXPECT_EQ(source_batch_filter(plan, all),
            sealed_source_filter(130) + ",trim=start_frame=0:end_frame=130,setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N");
  EXPECT_EQ(source_batch_filter(plan, all, "zscale=t=709").rfind("zscale=t=709,setpts=PTS-STARTPTS,fps=fps=", 0), 0u);
  // Boundaries are running sums of source lengths, 45 and 45 + 55; the batch's end at 130 is left
  // out.
  EXPECT_EQ(batch_boundaries(plan, all), (std::vector<std::int64_t>{45, 100}));
  EXPECT_EQ(key_frame_times({45, 100}, 30), "0,1.500000000,3.333333333");
  EXPECT_EQ(key_frame_times({60}, 30), "0,2.000000000");
  EXPECT_EQ(key_frame_times({}, 30), "0");
  // A later batch counts its boundaries from its own first frame and trims
  // by the absolute frames of the sealed clock.
  const SourceBatch second{1, 3};
  EXPECT_EQ(batch_boundaries(plan, second), (std::vector<std::int64_t>{55}));
  EXPECT_NE(source_batch_filter(plan, second).find(",trim=start_frame=45:end_frame=130,"), std::string::npos);
}

}  // namespace
