// The segmented render under blending makes no clip: a second decode of the
// source blends every stretched chunk with one interpolator inside the final
// encode. Each of its frames must be the one that the chunk blended on its
// own shows in the single-pass render: the same pair, the same weight, the
// same scene-change verdict, so the same frames into the same encode.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "merge/blend_stream.hpp"
#include "merge/segmented_render.hpp"
#include "merge/timeline_filters.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "direct_render_fixtures.hpp"
#include "support/media.hpp"
#include "support/plans.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {

using namespace tvl::merge;
using tvl::test::ChunkSpec;
using tvl::test::plan_of;
using tvl::test::video_frame_hashes;

const tvl::media::RenderSettings kRender;

// The frames a graph file gives, as ffmpeg's per-frame hashes (no encode).
std::vector<std::string> graph_frames(const std::vector<std::string>& inputs, const std::vector<std::string>& parts,
                                      const std::string& label, const tvl::test::TempDir& dir) {
  const std::string graph = dir.file("graph.txt");
  tvl::fs::write_file_atomic(graph, graph_text(parts));
  std::vector<std::string> args = {"-v", "error"};
  for (const std::string& input : inputs) args.insert(args.end(), {"-i", input});
  args.insert(args.end(), {"-filter_complex_script", graph, "-map", label, "-f", "framemd5", "-"});
  const auto r = tvl::media::run_tool(tvl::media::tool_command(tvl::media::Tool::Ffmpeg, args));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<std::string> hashes;
  for (const std::string& line : tvl::test::split_lines(r.stdout_text)) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

struct Case {
  std::string name;
  std::vector<ChunkSpec> chunks;
  std::int64_t fps = 30;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"at the start", {{10, 19}, {30, 30}, {56, 56}}},
      {"at the end", {{40, 40}, {56, 70}}},
      {"inside one group of pictures", {{13, 13}, {8, 15}, {75, 75}}},
      {"across a group of pictures", {{20, 20}, {10, 22}, {66, 66}}},
      {"one after another", {{5, 9}, {5, 9}, {4, 13}, {3, 4}, {79, 79}}},
      {"one-frame chunks", {{30, 30}, {1, 4}, {1, 1}, {1, 3}, {2, 5}, {1, 6}, {61, 61}}},
      {"one frame last", {{95, 95}, {1, 5}}},
      {"two frames spread far", {{20, 20}, {2, 120}, {3, 3}, {2, 110}, {69, 69}}},
      {"two frames spread over hundreds", {{20, 20}, {2, 420}, {3, 3}, {2, 5}, {69, 69}}},
      {"hardly stretched", {{6, 6}, {40, 41}, {21, 22}, {29, 29}}},
      {"every chunk", {{12, 20}, {12, 17}, {12, 30}, {12, 13}, {12, 24}, {12, 19}, {12, 14}, {12, 25}}},
      {"at 24 frames a second", {{10, 19}, {7, 7}, {9, 16}, {1, 3}, {69, 69}}, 24},
      {"at 25 frames a second", {{10, 19}, {7, 7}, {9, 16}, {1, 3}, {69, 69}}, 25},
      {"none", {{40, 40}, {56, 56}}},
  };
  return all;
}

TEST(BlendedStretches, ShowTheFramesOfEachChunkBlendedOnItsOwn) {
  // Scene changes every third frame, then every frame (where a chunk on its
  // own and a chunk in a stream judge its first pair differently unless the
  // stream starts the chunk afresh), motion, and a flat ramp.
  tvl::test::TempDir dir{"tvl_blend_stream_"};
  const auto [flat, busy, cuts] = tvl::test::make_gop_sources(dir);
  for (const std::string& source : {cuts, busy, flat}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(tvl::paths::basename(source) + ", stretched " + c.name);
      const auto plan = plan_of(c.chunks, c.fps);
      const TimelineGraph single = timeline_graph(plan, tvl::alignment::MergeStrategy::FrameBlend, "");
      const std::vector<std::string> want = graph_frames({source}, single.parts, single.output_label, dir);
      ASSERT_EQ(static_cast<std::int64_t>(want.size()), plan.total_frames());
      const std::vector<std::size_t> stretched = stretched_chunk_positions(plan);
      const std::vector<std::string> got =
          graph_frames(stretched.empty() ? std::vector<std::string>{source} : std::vector<std::string>{source, source},
                       blended_render_graph(plan, stretched, ""), "[outv]", dir);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(BlendedStretches, TheRenderEncodesTheSinglePassFrames) {
  // Through the whole road: the same frames into the same encode.
  tvl::test::TempDir dir{"tvl_blend_render_"};
  const auto sources = tvl::test::make_gop_sources(dir);
  for (const Case& c : cases()) {
    if (c.fps != 30) continue;
    SCOPED_TRACE("stretched " + c.name);
    const auto plan = plan_of(c.chunks);
    tvl::test::TempDir single{"tvl_blend_single_"};
    tvl::test::TempDir blended{"tvl_blend_direct_"};
    render_plan_single_pass(kRender, sources.cuts, plan, single.file("t.mp4"), tvl::alignment::MergeStrategy::FrameBlend,
                            single.path());
    const auto out = tvl::test::capture_output([&] {
      render_plan_segmented(kRender, sources.cuts, plan, blended.file("t.mp4"), tvl::alignment::MergeStrategy::FrameBlend,
                            blended.path());
    });
    EXPECT_EQ(out.out.rfind("[Timeline] Source segment batch 1/1 (" + std::to_string(c.chunks.size()) + " chunks)\n", 0),
              0u)
        << out.out;
    EXPECT_EQ(tvl::test::files_in(blended.path()), (std::vector<std::string>{"segmented_filters.txt", "t.mp4"}));
    const std::vector<std::string> got = video_frame_hashes(blended.file("t.mp4"));
    ASSERT_EQ(static_cast<std::int64_t>(got.size()), plan.total_frames());
    EXPECT_EQ(got, video_frame_hashes(single.file("t.mp4")));
  }
}

TEST(BlendedStretches, PiecewiseExpressionsPickTheirLeafInFfmpeg) {
  // Leaf k (from bound k - 1 on) gives k; ffmpeg evaluates the tree for
  // every frame of a counting source. 5000 bounds would be far beyond the
  // parser's depth as one flat chain of terms.
  struct Case {
    std::size_t bounds;
    std::int64_t spacing;
  };
  tvl::test::TempDir dir{"tvl_piecewise_"};
  for (const Case& c : {Case{1, 3}, Case{2, 2}, Case{7, 5}, Case{5000, 1}}) {
    SCOPED_TRACE(std::to_string(c.bounds) + " bounds");
    std::vector<std::int64_t> bounds;
    std::vector<std::string> leaves = {"0"};
    for (std::size_t k = 0; k < c.bounds; ++k) {
      bounds.push_back(2 + static_cast<std::int64_t>(k) * c.spacing);
      leaves.push_back(std::to_string(k + 1));
    }
    const std::int64_t frames = bounds.back() + 3;
    // The frame's leaf must equal the number of bounds at or below it.
    std::string check = "eq(" + piecewise_expression("n", bounds, leaves) + ",";
    check += "if(lt(n,2),0,min(" + std::to_string(c.bounds) + ",floor((n-2)/" + std::to_string(c.spacing) + ")+1)))";
    tvl::fs::write_file_atomic(dir.file("select.txt"), "[0:v]select='" + check + "'[out]");
    const auto r = tvl::media::run_tool(tvl::media::tool_command(
        tvl::media::Tool::Ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "nullsrc=s=16x16:r=30", "-frames:v",
                                   std::to_string(frames), "-filter_complex_script", dir.file("select.txt"), "-map",
                                   "[out]", "-f", "framemd5", "-"}));
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text.substr(0, 500);
    std::int64_t shown = 0;
    for (const std::string& line : tvl::test::split_lines(r.stdout_text)) shown += !line.empty() && line[0] != '#';
    EXPECT_EQ(shown, frames);
  }
}

}  // namespace
