// The segmented render under blending makes no clip: an ffmpeg run beside
// the final encode blends every stretched chunk from the source with one
// interpolator and hands the frames over through a named pipe. Each of its
// frames must be the one that the chunk blended on its own shows in the
// single-pass render: the same pair, the same weight, the same scene-change
// verdict, so the same frames into the same encode.
#include <cstdlib>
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
#include "runtime/tool_paths.hpp"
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
// `inputs` are input arguments ("-i" ... pairs and their options).
std::vector<std::string> graph_frames(const std::vector<std::string>& inputs, const std::vector<std::string>& parts,
                                      const std::string& label, const tvl::test::TempDir& dir) {
  const std::string graph = dir.file("graph.txt");
  tvl::fs::write_file_atomic(graph, graph_text(parts));
  std::vector<std::string> args = {"-v", "error"};
  args.insert(args.end(), inputs.begin(), inputs.end());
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
      const std::vector<std::string> want = graph_frames({"-i", source}, single.parts, single.output_label, dir);
      ASSERT_EQ(static_cast<std::int64_t>(want.size()), plan.total_frames());
      // The blended frames as the run beside the final encode hands them on
      // (into a file here), then the final graph over the source and them.
      const std::vector<std::size_t> stretched = stretched_chunk_positions(plan);
      std::vector<std::string> inputs = {"-i", source};
      if (!stretched.empty()) {
        tvl::fs::write_file_atomic(dir.file("blend.txt"), graph_text(blended_frames_graph(plan, stretched)));
        tvl::test::run_ffmpeg({"-i", source, "-filter_complex_script", dir.file("blend.txt"), "-map", "[blended]",
                               "-c:v", "rawvideo", "-fps_mode", "passthrough", "-f", "nut", dir.file("blended.nut")});
        inputs.insert(inputs.end(), {"-f", "nut", "-i", dir.file("blended.nut")});
      }
      EXPECT_EQ(graph_frames(inputs, blended_render_graph(plan, stretched, ""), "[outv]", dir), want);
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
    // No clip, and the pipe is gone.
    std::vector<std::string> files = {"segmented_filters.txt", "t.mp4"};
    if (!stretched_chunk_positions(plan).empty()) files.insert(files.begin(), "blended_filters.txt");
    EXPECT_EQ(tvl::test::files_in(blended.path()), files);
    const std::vector<std::string> got = video_frame_hashes(blended.file("t.mp4"));
    ASSERT_EQ(static_cast<std::int64_t>(got.size()), plan.total_frames());
    EXPECT_EQ(got, video_frame_hashes(single.file("t.mp4")));
  }
}

TEST(BlendedStretches, AFailingRunEndsBothWithItsOwnError) {
  // ffmpeg fails on request for the run whose graph file is named: before
  // it opens the pipe, or (the blend) after handing over five frames. The
  // other run, wherever it stands, is let go, and the failing run's error
  // is raised.
  ::setenv("MERGE_TEST_CUT_STATUS", "5", 1);
  tvl::test::TempDir dir{"tvl_blend_failure_"};
  const auto sources = tvl::test::make_gop_sources(dir);
  const std::string bin = dir.file("app/ffmpeg/bin");
  tvl::fs::make_dirs(bin);
  tvl::test::write_ffmpeg_stand_in(bin + "/ffmpeg");
  const std::string backend = tvl::runtime::backend_dir();
  tvl::runtime::set_backend_dir(dir.file("app"));
  const auto plan = plan_of({{10, 19}, {30, 30}, {56, 70}});
  struct Case {
    std::string variable, file;
    std::string error_start, error_end;
  };
  const std::vector<Case> cases = {
      {"MERGE_TEST_FAIL_ON", "blended_filters.txt", "分片视频帧变换编码失败 (exit 3):\n", "forced failure"},
      // The encode fills its missing frames and ends well: the blend's
      // failure still holds.
      {"MERGE_TEST_CUT_ON", "blended_filters.txt", "分片视频帧变换编码失败 (exit 5):\n", "\ncut short"},
      {"MERGE_TEST_FAIL_ON", "segmented_filters.txt", "视频片段统一拼接失败 (exit 3):\n", "forced failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + " " + c.file);
    tvl::test::TempDir work{"tvl_blend_failure_work_"};
    ::setenv(c.variable.c_str(), c.file.c_str(), 1);
    std::string error;
    tvl::test::capture_output([&] {
      error = tvl::test::error_of([&] {
        render_plan_segmented(kRender, sources.cuts, plan, work.file("t.mp4"), tvl::alignment::MergeStrategy::FrameBlend,
                              work.path());
      });
    });
    ::unsetenv(c.variable.c_str());
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_TRUE(error.size() >= c.error_end.size() &&
                error.compare(error.size() - c.error_end.size(), c.error_end.size(), c.error_end) == 0)
        << error;
    for (const std::string& file : tvl::test::files_in(work.path())) {
      EXPECT_NE(file.rfind("blended_frames_", 0), 0u) << file;  // the pipe is gone
    }
  }
  ::unsetenv("MERGE_TEST_CUT_STATUS");
  tvl::runtime::set_backend_dir(backend);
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
