// Frame-exact renders of timeline plans with real ffmpeg: the single pass and
// the segmented clips of one plan must show the same source frames at the
// same output positions, whatever the source's rate or start time.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_probe.hpp"
#include "media/render_constants.hpp"
#include "interpolation/stream_probes.hpp"
#include "merge/source_segments.hpp"
#include "merge/timeline_filters.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "media/tools.hpp"
#include "platform/process.hpp"
#include "runtime/tool_paths.hpp"
#include "support/media.hpp"
#include "support/plans.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {

using namespace tvl::merge;
namespace al = tvl::alignment;
using tvl::test::plan_of;

// Must match the 64x64 written out in numbered_source: shown_frames slices raw output by this
// size, and a mismatch would misalign the frames.
constexpr int SIDE = 64;

// Returns void because ASSERT_EQ needs that. A failed assertion leaves just this helper, so the
// calling test still runs on.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = tvl::media::tool_command(tvl::media::Tool::Ffmpeg, {"-v", "error", "-y"});
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = tvl::media::run_tool(argv);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
}

// A source whose frame n is flat grey at luma level 16 + 2n, so every decoded frame
// tells which source frame it shows.
std::string numbered_source(const tvl::test::TempDir& dir, const std::string& name, const std::string& rate,
                            int frames, const std::vector<std::string>& extra = {}) {
  const std::string path = dir.file(name);
  // A qp of 0 makes libx264 lossless, which keeps the grey levels exact. Eight bits hold them up
  // to frame 119 (16 + 238 = 254), so longer sources would lose their distinct numbers.
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "nullsrc=s=64x64:r=" + rate + ",geq=lum='16+2*N':cb=128:cr=128,format=yuv420p",
                                   "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast",
                                   "-qp", "0"};
  // Extra options go right before the output path, so ffmpeg applies them to the output and not to
  // the lavfi input.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path);
  ffmpeg(args);
  return path;
}

// The source frame numbers that a video's frames show, in order.
std::vector<int> shown_frames(const std::string& video) {
  const auto r = tvl::media::run_tool(
      tvl::media::tool_command(tvl::media::Tool::Ffmpeg, {"-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"}));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<int> shown;
  const std::size_t luma_bytes = SIDE * SIDE;
  // In yuv420p two quarter-size chroma planes follow the luma, so a frame takes 4096 * 3 / 2 =
  // 6144 bytes.
  const std::size_t frame_bytes = luma_bytes * 3 / 2;
  // A trailing partial frame is not counted, and empty output gives an empty list.
  for (std::size_t at = 0; at + frame_bytes <= r.stdout_text.size(); at += frame_bytes) {
    double sum = 0;
    // Without the cast, levels from 128 up (frame 56 onwards) would turn negative where char is
    // signed.
    for (std::size_t i = 0; i < luma_bytes; ++i) sum += static_cast<unsigned char>(r.stdout_text[at + i]);
    // A mean of 116 gives (116 - 16) / 2 = 50. The step of two levels absorbs errors of less than
    // one level, and a blended frame gets the nearest source number.
    shown.push_back(static_cast<int>(std::lround((sum / luma_bytes - 16.0) / 2.0)));
  }
  return shown;
}

// The segmented road: normalised clips, stretched chunks encoded, shown in order.
std::vector<int> segmented_frames(const std::string& source, const tvl::TimelinePlan& plan, const std::string& work,
                                  const std::string& strategy) {
  std::vector<std::string> clips;
  // Encoding prints progress lines, which are captured to keep them out of the test output.
  tvl::test::capture_output([&] { clips = encode_normalized_source_segments(source, plan, work); });
  EXPECT_EQ(clips.size(), plan.chunks().size());
  std::vector<int> shown;
  // Bounded by both sizes because the EXPECT above does not stop the function when they differ.
  for (std::size_t i = 0; i < clips.size() && i < plan.chunks().size(); ++i) {
    const tvl::TimelineChunk& c = plan.chunks()[i];
    EXPECT_EQ(al::probe_video_contract(clips[i]).frame_count, c.source_frames()) << clips[i];
    std::string clip = clips[i];
    // Clips hold source frames, so a chunk that grows needs a second encode; the others are shown
    // as they are.
    if (c.target_frames() > c.source_frames()) {
      // Adding 10000 and dropping the first digit pads the index to four places: 7 becomes 10007,
      // then 0007. This holds up to index 9999.
      clip = tvl::paths::join(work, "rendered_" + std::to_string(10000 + i).substr(1) + ".mp4");
      encode_normalized_chunk(clips[i], c.source_frames(), c.target_frames(), clip, transform_mode(strategy), plan.fps());
    }
    const std::vector<int> part = shown_frames(clip);
    shown.insert(shown.end(), part.begin(), part.end());
  }
  return shown;
}

std::vector<int> single_pass_frames(const std::string& source, const tvl::TimelinePlan& plan, const std::string& work,
                                    const std::string& strategy) {
  // The work directory takes both the video and the filter graph file that the render leaves
  // behind.
  const std::string out = tvl::paths::join(work, "timeline_video.mp4");
  render_plan_single_pass(source, plan, out, strategy, work);
  EXPECT_EQ(al::probe_video_contract(out), (al::VideoContract{plan.total_frames(), std::to_string(plan.fps()) + "/1"}));
  return shown_frames(out);
}

TEST(MergeRender, SinglePassAndSegmentsShowTheSameFrames) {
  tvl::test::TempDir dir{"tvl_render_"};
  const auto plan = plan_of({{30, 30}, {20, 35}, {40, 40}});
  // The 20 to 35 chunk shows source frames 30 to 49 and then holds 49 for 15 more, giving 50 + 15
  // + 40 = 105 frames.
  std::vector<int> expected;
  for (int n = 0; n < 50; ++n) expected.push_back(n);
  for (int k = 0; k < 15; ++k) expected.push_back(49);
  for (int n = 50; n < 90; ++n) expected.push_back(n);

  struct Case {
    std::string name, rate;
    int frames;
    std::vector<std::string> extra;
  };
  // The offset case proves that a start time of 1.5 seconds is removed, since it must give the
  // same list as cfr30.mp4. The 30000/1001 source is held just to agreement between the two
  // routes.
  const std::vector<Case> cases = {
      {"cfr30.mp4", "30", 90, {}},
      {"ntsc.mp4", "30000/1001", 90, {}},
      {"offset.mp4", "30", 90, {"-output_ts_offset", "1.5"}},
      {"short.mp4", "30", 80, {}},  // ten frames short: the last one is repeated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = numbered_source(dir, c.name, c.rate, c.frames, c.extra);
    tvl::test::TempDir one{"tvl_single_"};
    tvl::test::TempDir seg{"tvl_segmented_"};
    const std::vector<int> single = single_pass_frames(source, plan, one.path(), "freeze_frame");
    EXPECT_TRUE(tvl::paths::is_file(one.file("timeline_filters.txt")));
    const std::vector<int> segmented = segmented_frames(source, plan, seg.path(), "freeze_frame");
    // Asserted, not expected, because calling back() on an empty list below would be undefined.
    ASSERT_EQ(single.size(), 105u);
    EXPECT_EQ(segmented, single);
    if (c.name == "cfr30.mp4" || c.name == "offset.mp4") {
      EXPECT_EQ(single, expected);
    }
    if (c.name == "short.mp4") {
      EXPECT_EQ(single.back(), 79);
    }
  }
}

TEST(MergeRender, BlendedStretchHasExactCounts) {
  tvl::test::TempDir dir{"tvl_render_blend_"};
  const std::string source = numbered_source(dir, "src.mp4", "30", 40);
  // The middle chunk fills outputs 10 to 28 at a ratio of 18 / 9 = 2, so source frame 10 + k
  // belongs at output 10 + 2k. The last chunk then starts at output 29 with source frame 20.
  const auto plan = plan_of({{10, 10}, {10, 19}, {20, 20}});
  tvl::test::TempDir one{"tvl_single_"};
  const std::vector<int> single = single_pass_frames(source, plan, one.path(), "frame_blend");
  ASSERT_EQ(single.size(), 49u);
  EXPECT_EQ(single[10], 10);  // a blended chunk starts on its first source frame ...
  EXPECT_EQ(single[28], 19);  // ... and reaches its last one exactly at its end
  EXPECT_EQ(single[29], 20);
  tvl::test::TempDir seg{"tvl_segmented_"};
  // Blended pictures are not compared between the two routes, just the number of frames.
  EXPECT_EQ(segmented_frames(source, plan, seg.path(), "frame_blend").size(), 49u);
}

TEST(MergeRender, RendersFailWithTheirLabels) {
  tvl::test::TempDir dir{"tvl_render_fail_"};
  const std::string missing = dir.file("missing.mp4");
  const auto plan = plan_of({{10, 12}});
  // The strategy "x" raises no error of its own here; the failure reported is that of the render.
  std::string error = tvl::test::error_of([&] { render_plan_single_pass(missing, plan, dir.file("o.mp4"), "x", dir.path()); });
  EXPECT_EQ(error.rfind("统一时间轴视频渲染失败 (exit ", 0), 0u) << error;
  // The input is missing here too, so this message shows that the empty plan is rejected before
  // ffmpeg gets to fail.
  error = tvl::test::error_of([&] { render_plan_single_pass(missing, plan_of({}), dir.file("o.mp4"), "x", dir.path()); });
  EXPECT_EQ(error, "时间轴没有可渲染的视频片段");
  // error_of sits inside the capture, so the exception is turned into text before it could pass
  // through capture_output.
  tvl::test::capture_output([&] {
    error = tvl::test::error_of([&] { encode_normalized_source_segments(missing, plan, dir.path()); });
  });
  EXPECT_EQ(error.rfind("统一源帧生成失败 (exit ", 0), 0u) << error;
  error = tvl::test::error_of([&] { encode_normalized_chunk(missing, 10, 12, dir.file("c.mp4"), "freeze_frame"); });
  EXPECT_EQ(error.rfind("分片视频帧变换编码失败 (exit ", 0), 0u) << error;
}

TEST(MergeRender, Bt709SourceClipsForInterpolation) {
  tvl::test::TempDir dir{"tvl_render_bt709_"};
  const std::string source = numbered_source(dir, "src.mp4", "30", 20);
  const auto plan = plan_of({{12, 12}, {8, 16}});
  std::vector<std::string> clips;
  // The last argument forces bt709 tagging. The clips still have the source lengths, 12 and 8, and
  // not the stretched 16.
  tvl::test::capture_output([&] { clips = encode_normalized_source_segments(source, plan, dir.path(), true); });
  ASSERT_EQ(clips.size(), 2u);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(tvl::interpolation::assert_bt709_color_contract(clips[i]).space, "bt709") << clips[i];
    EXPECT_EQ(al::probe_video_contract(clips[i]).frame_count, plan.chunks()[i].source_frames());
  }
  // Untagged clips without forcing.
  tvl::test::TempDir plain{"tvl_render_plain_"};
  // A directory of its own keeps this run from overwriting the tagged clips, whose file names
  // would be the same.
  tvl::test::capture_output([&] { clips = encode_normalized_source_segments(source, plan, plain.path()); });
  EXPECT_NE(tvl::interpolation::probe_video_color_contract(clips[0]).space, "bt709");
}

TEST(MergeRender, PlansBeyondOneBatch) {
  tvl::test::TempDir dir{"tvl_render_batches_"};
  const std::string source = dir.file("noise.mp4");
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=30", "-frames:v", "515", "-c:v", "libx264", "-preset",
          "ultrafast", "-pix_fmt", "yuv420p", source});
  // 512 chunks of one frame fill the first batch exactly. With the three-frame chunk they use up
  // the 515 source frames.
  std::vector<tvl::test::ChunkSpec> specs(512, {1, 1});
  specs.push_back({3, 3});  // chunk 513: the second batch, one chunk
  const auto plan = plan_of(specs);
  std::vector<std::string> clips;
  const auto out = tvl::test::capture_output([&] { clips = encode_normalized_source_segments(source, plan, dir.path()); });
  EXPECT_EQ(out.out,
            "[Timeline] Source segment batch 1/2 (512 chunks)\n[Timeline] Source segment batch 2/2 (1 chunks)\n");
  ASSERT_EQ(clips.size(), 513u);
  // Batch numbers start at 1 and chunk numbers at 0, and the chunk number starts again in each
  // batch: clip 512 is chunk 0 of batch 2.
  EXPECT_EQ(tvl::paths::basename(clips[0]), "source_0001_00000.mp4");
  EXPECT_EQ(tvl::paths::basename(clips[511]), "source_0001_00511.mp4");
  EXPECT_EQ(tvl::paths::basename(clips[512]), "source_0002_00000.mp4");
  // One-frame clips at the start, middle and end of the batch show that the cuts do not drift over
  // 512 chunks.
  for (std::size_t i : {std::size_t{0}, std::size_t{300}, std::size_t{511}}) {
    EXPECT_EQ(al::probe_video_contract(clips[i]), (al::VideoContract{1, "30/1"})) << clips[i];
  }
  EXPECT_EQ(al::probe_video_contract(clips[512]).frame_count, 3);
  EXPECT_FALSE(tvl::test::has_file_with_suffix(dir.path(), ".txt"));  // key frames travel inline

}

}  // namespace
