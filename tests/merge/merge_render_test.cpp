// Frame-exact renders of timeline plans with real ffmpeg: the single pass and
// the segmented clips of one plan must show the same source frames at the
// same output positions, whatever the source's rate or start time.
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/render_settings.hpp"
#include "media/media_probe.hpp"
#include "media/render_constants.hpp"
#include "interpolation/stream_probes.hpp"
#include "media/render_profiles.hpp"
#include "merge/segmented_render.hpp"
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
// The profile these renders run under: the default one.
const tvl::media::RenderSettings kRender;
}  // namespace

namespace {

using namespace tvl::merge;
using tvl::Json;
using tvl::test::plan_of;

// Width and height of the numbered pictures. The raw readers cut ffmpeg's output into frames by
// this size, while numbered_source spells out 64x64 in its filter, so the two must change
// together.
constexpr int SIDE = 64;

// Returns void because a fatal gtest assertion can only stand in a void function. A failure leaves
// just this helper: the calling test is marked failed but runs on, perhaps without the file it
// asked for.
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
  // The zero quantiser makes x264 lossless, so the grey levels reach the tests unchanged. Frame 99
  // has level 16 + 2*99 = 214; an 8-bit sample runs out at 255, after frame 119, which limits how
  // long a numbered source can be.
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "nullsrc=s=64x64:r=" + rate + ",geq=lum='16+2*N':cb=128:cr=128,format=yuv420p",
                                   "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast",
                                   "-qp", "0"};
  // Placed between the codec options and the output path, so ffmpeg reads the extras as options of
  // the output: a timestamp offset, a GOP length or a further filter.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path);
  ffmpeg(args);
  return path;
}

// The source frame numbers that a video's frames show, in order.
std::vector<int> shown_frames(const std::string& video) {
  // Decodes to raw planar frames on standard output and inverts the level formula of
  // numbered_source. This holds only for SIDE by SIDE pictures.
  const auto r = tvl::media::run_tool(
      tvl::media::tool_command(tvl::media::Tool::Ffmpeg, {"-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"}));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<int> shown;
  const std::size_t luma_bytes = SIDE * SIDE;
  // In yuv420p the two chroma planes each have a quarter of the luma samples: 4096 + 2 * 1024 =
  // 6144 bytes a frame. The loop steps by the whole frame but sums only the luma at its front.
  const std::size_t frame_bytes = luma_bytes * 3 / 2;
  for (std::size_t at = 0; at + frame_bytes <= r.stdout_text.size(); at += frame_bytes) {
    double sum = 0;
    // The cast matters from frame 56 on: its level is 128, which a signed char would read as
    // negative.
    for (std::size_t i = 0; i < luma_bytes; ++i) sum += static_cast<unsigned char>(r.stdout_text[at + i]);
    // A mean of 114 gives (114 - 16) / 2 = 49. Neighbouring frames are two levels apart, so
    // rounding absorbs a drift of less than one level from the lossy encode.
    shown.push_back(static_cast<int>(std::lround((sum / luma_bytes - 16.0) / 2.0)));
  }
  return shown;
}

// The normalised source clips of the plan's chunks (the clip-by-clip
// road's cut), each with its chunk's source frame count, shown in order.
std::vector<int> source_clip_frames(const std::string& source, const tvl::timeline::TimelinePlan& plan,
                                    const std::string& work) {
  std::vector<std::string> clips;
  // The cut prints progress lines; capturing them keeps them out of the test's own output.
  tvl::test::capture_output([&] { clips = encode_normalized_source_segments(kRender, source, plan, work); });
  EXPECT_EQ(clips.size(), plan.chunks().size());
  std::vector<int> shown;
  // The size check above does not stop the function, so the loop is bounded by both lists to stay
  // in range when their lengths differ.
  for (std::size_t i = 0; i < clips.size() && i < plan.chunks().size(); ++i) {
    // Checked clip by clip because the joined list would hide a frame that slipped from one clip
    // into its neighbour.
    EXPECT_EQ(tvl::media::probe_video_contract(clips[i]).frame_count, plan.chunks()[i].source_frames()) << clips[i];
    const std::vector<int> part = shown_frames(clips[i]);
    shown.insert(shown.end(), part.begin(), part.end());
  }
  return shown;
}

// The segmented render, as plans beyond the single-pass limit take it.
std::vector<int> segmented_frames(const std::string& source, const tvl::timeline::TimelinePlan& plan, const std::string& work,
                                  const std::string& strategy) {
  // The output lies in the same directory as the render's working files, so each call needs a work
  // directory of its own to keep renders apart.
  const std::string out = tvl::paths::join(work, "segmented.mp4");
  tvl::test::capture_output(
      [&] { render_plan_segmented(kRender, source, plan, out, tvl::main::decode_strategy(strategy).kind, work); });
  return shown_frames(out);
}

std::vector<int> single_pass_frames(const std::string& source, const tvl::timeline::TimelinePlan& plan, const std::string& work,
                                    const std::string& strategy) {
  const std::string out = tvl::paths::join(work, "timeline_video.mp4");
  render_plan_single_pass(kRender, source, plan, out, tvl::main::decode_strategy(strategy).kind, work);
  // The output must state the plan's exact frame total and a whole-number rate such as 30/1, even
  // when the source ran at 30000/1001.
  EXPECT_EQ(tvl::media::probe_video_contract(out), (tvl::media::VideoContract{plan.total_frames(), std::to_string(plan.fps()) + "/1"}));
  return shown_frames(out);
}

TEST(MergeRender, SinglePassAndSegmentsShowTheSameFrames) {
  tvl::test::TempDir dir{"tvl_render_"};
  // Each pair is a chunk's source frames and output frames. The plan reads 30 + 20 + 40 = 90
  // source frames and puts out 30 + 35 + 40 = 105; only the middle chunk is stretched.
  const auto plan = plan_of({{30, 30}, {20, 35}, {40, 40}});
  // Freezing plays the middle chunk's source frames 30 to 49, then holds frame 49 for the 15
  // frames still owed, and the last chunk goes on at 50: 50 + 15 + 40 = 105 entries.
  std::vector<int> expected;
  for (int n = 0; n < 50; ++n) expected.push_back(n);
  for (int k = 0; k < 15; ++k) expected.push_back(49);
  for (int n = 50; n < 90; ++n) expected.push_back(n);

  struct Case {
    std::string name, rate;
    int frames;
    std::vector<std::string> extra;
  };
  // The sources differ in what the render has to even out before it counts frames: a rate just
  // below 30, a first timestamp 1.5 seconds late, and an early end.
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
    ASSERT_EQ(single.size(), 105u);
    EXPECT_EQ(segmented, single);
    tvl::test::TempDir cut{"tvl_source_clips_"};
    tvl::test::TempDir unstretched{"tvl_unstretched_"};
    // Source clips are cut before any stretching, so they are compared with a single pass whose
    // chunks all keep their length: 90 frames, not 105.
    EXPECT_EQ(source_clip_frames(source, plan, cut.path()),
              single_pass_frames(source, plan_of({{30, 30}, {20, 20}, {40, 40}}), unstretched.path(), "freeze_frame"));
    // Only these two have a source frame for each tick of the 30 fps clock, so the list can be
    // written down beforehand. The others are held to agreement between the two renders.
    if (c.name == "cfr30.mp4" || c.name == "offset.mp4") {
      EXPECT_EQ(single, expected);
    }
    if (c.name == "short.mp4") {
      // The source has frames 0 to 79 while the plan asks for 90, so the tail of the output must
      // still show 79.
      EXPECT_EQ(single.back(), 79);
    }
  }
}

TEST(MergeRender, BlendedStretchHasExactCounts) {
  tvl::test::TempDir dir{"tvl_render_blend_"};
  const std::string source = numbered_source(dir, "src.mp4", "30", 40);
  // The middle chunk spreads source frames 10 to 19 over 19 output frames, at positions 10 to 28,
  // for 10 + 19 + 20 = 49 in all. Positions between its ends can show a mix of two frames, which
  // has no single frame number, so only the ends are checked.
  const auto plan = plan_of({{10, 10}, {10, 19}, {20, 20}});
  tvl::test::TempDir one{"tvl_single_"};
  const std::vector<int> single = single_pass_frames(source, plan, one.path(), "frame_blend");
  ASSERT_EQ(single.size(), 49u);
  EXPECT_EQ(single[10], 10);  // a blended chunk starts on its first source frame ...
  EXPECT_EQ(single[28], 19);  // ... and reaches its last one exactly at its end
  EXPECT_EQ(single[29], 20);
  tvl::test::TempDir seg{"tvl_segmented_"};
  EXPECT_EQ(segmented_frames(source, plan, seg.path(), "frame_blend").size(), 49u);
}

TEST(MergeRender, RendersFailWithTheirLabels) {
  tvl::test::TempDir dir{"tvl_render_fail_"};
  const std::string missing = dir.file("missing.mp4");
  const auto plan = plan_of({{10, 12}});
  std::string error =
      tvl::test::error_of([&] { render_plan_single_pass(kRender, missing, plan, dir.file("o.mp4"), tvl::alignment::MergeStrategy::Unknown, dir.path()); });
  // Finding the label at position 0 makes this a prefix test; the exit code and the text after it
  // are left open.
  EXPECT_EQ(error.rfind("统一时间轴视频渲染失败 (exit ", 0), 0u) << error;
  // An empty plan is reported as such although the source does not exist either, so this complaint
  // has to come before any failure to read the source.
  error = tvl::test::error_of(
      [&] { render_plan_single_pass(kRender, missing, plan_of({}), dir.file("o.mp4"), tvl::alignment::MergeStrategy::Unknown, dir.path()); });
  EXPECT_EQ(error, "时间轴没有可渲染的视频片段");
  tvl::test::capture_output([&] {
    error = tvl::test::error_of([&] { encode_normalized_source_segments(kRender, missing, plan, dir.path()); });
  });
  EXPECT_EQ(error.rfind("统一源帧生成失败 (exit ", 0), 0u) << error;
}

TEST(MergeRender, Bt709SourceClipsForInterpolation) {
  tvl::test::TempDir dir{"tvl_render_bt709_"};
  const std::string source = numbered_source(dir, "src.mp4", "30", 20);
  // The second chunk's stretch to 16 frames must not show in its clip: the cut delivers the 8
  // source frames.
  const auto plan = plan_of({{12, 12}, {8, 16}});
  std::vector<std::string> clips;
  tvl::test::capture_output(
      [&] { clips = encode_normalized_source_segments(kRender, source, plan, dir.path(), true); });
  ASSERT_EQ(clips.size(), 2u);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    // The trailing true in the call above forces the colour tags. The clip is probed for them, and
    // its frame count is checked again because forcing colour must not add or drop frames.
    EXPECT_EQ(tvl::interpolation::assert_bt709_color_contract(clips[i]).space, "bt709") << clips[i];
    EXPECT_EQ(tvl::media::probe_video_contract(clips[i]).frame_count, plan.chunks()[i].source_frames());
  }
  // Untagged clips without forcing.
  tvl::test::TempDir plain{"tvl_render_plain_"};
  // The same source and plan without the flag show that the tag came from the flag and not from
  // the source. The list is overwritten, so clips[0] now lies in the second directory.
  tvl::test::capture_output([&] { clips = encode_normalized_source_segments(kRender, source, plan, plain.path()); });
  EXPECT_NE(tvl::interpolation::probe_video_color_contract(clips[0]).space, "bt709");
}

TEST(MergeRender, PlansBeyondOneBatch) {
  tvl::test::TempDir dir{"tvl_render_batches_"};
  const std::string source = dir.file("noise.mp4");
  // 515 frames cover the plan exactly: 512 chunks of one frame and a last one of three. The
  // picture is 96x64, so the readers that cut by SIDE cannot be used on it.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=30", "-frames:v", "515", "-c:v", "libx264", "-preset",
          "ultrafast", "-pix_fmt", "yuv420p", source});
  std::vector<tvl::test::ChunkSpec> specs(512, {1, 1});
  specs.push_back({3, 3});  // chunk 513: the second batch, one chunk
  const auto plan = plan_of(specs);
  std::vector<std::string> clips;
  const auto out =
      tvl::test::capture_output([&] { clips = encode_normalized_source_segments(kRender, source, plan, dir.path()); });
  EXPECT_EQ(out.out,
            "[Timeline] Source segment batch 1/2 (512 chunks)\n[Timeline] Source segment batch 2/2 (1 chunks)\n");
  ASSERT_EQ(clips.size(), 513u);
  // The name carries the batch number, counted from 1, and the chunk's index within that batch,
  // counted from 0. Chunk 513 therefore starts again at 00000 under batch 0002.
  EXPECT_EQ(tvl::paths::basename(clips[0]), "source_0001_00000.mp4");
  EXPECT_EQ(tvl::paths::basename(clips[511]), "source_0001_00511.mp4");
  EXPECT_EQ(tvl::paths::basename(clips[512]), "source_0002_00000.mp4");
  // The first, an inner and the last clip of the full batch stand for the rest; probing each of
  // the 512 would start a probe every time.
  for (std::size_t i : {std::size_t{0}, std::size_t{300}, std::size_t{511}}) {
    EXPECT_EQ(tvl::media::probe_video_contract(clips[i]), (tvl::media::VideoContract{1, "30/1"})) << clips[i];
  }
  EXPECT_EQ(tvl::media::probe_video_contract(clips[512]).frame_count, 3);
  EXPECT_FALSE(tvl::test::has_file_with_suffix(dir.path(), ".txt"));  // key frames travel inline

}

// The frame hashes of a decode (no encode): one line per frame.
std::vector<std::string> frame_hashes(const std::vector<std::string>& input, const std::string& filter) {
  std::vector<std::string> args = {"-v", "error"};
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-map", "0:v:0", "-vf", filter, "-f", "framemd5", "-"});
  const auto r = tvl::media::run_tool(tvl::media::tool_command(tvl::media::Tool::Ffmpeg, args));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<std::string> hashes;
  for (const std::string& line : tvl::test::split_lines(r.stdout_text)) {
    // framemd5 writes header lines starting with # and then one comma-separated line per frame
    // with the hash last. Keeping only the hash leaves out the timestamps, so decodes on different
    // clocks compare by picture alone.
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

TEST(MergeRender, SeekedDecodesGiveTheSealedFrames) {
  // Sources with key frames every 12 frames and B-frames, so that a seek
  // lands on a key frame inside the file; the sealed clock runs past the
  // short one's end and past the rate-converted ones' frames.
  tvl::test::TempDir dir{"tvl_render_seek_"};
  struct Case {
    std::string name, rate;
    int frames;
    std::vector<std::string> extra;
  };
  const std::vector<std::string> gop = {"-g", "12", "-bf", "2"};
  auto with_gop = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), gop.begin(), gop.end());
    return extra;
  };
  // The setpts expression places frames at 0, 1.4, 2.8, 3, 4.4 and so on, in thirtieths of a
  // second, so the gaps are uneven. The MP4 version's 900 ticks a second make a thirtieth a whole
  // 30 ticks; Matroska's millisecond clock cannot express it exactly.
  const std::vector<Case> cases = {
      {"cfr30.mp4", "30", 100, with_gop({})},
      {"ntsc.mp4", "30000/1001", 100, with_gop({})},
      {"offset.mp4", "30", 100, with_gop({"-output_ts_offset", "1.5"})},
      {"fps25.mkv", "25", 80, with_gop({})},
      {"vfr.mkv", "30", 100, with_gop({"-vf", "setpts='(N+0.4*mod(N,3))/30/TB'", "-fps_mode", "passthrough"})},
      {"vfr.mp4", "30", 100,
       with_gop({"-vf", "setpts='(N+0.4*mod(N,3))/30/TB'", "-fps_mode", "passthrough", "-video_track_timescale",
                 "900"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = numbered_source(dir, c.name, c.rate, c.frames, c.extra);
    const std::optional<SourceAnchor> anchor = probe_source_anchor(source);
    ASSERT_TRUE(anchor.has_value());
    const std::int64_t total = 110;  // beyond every source's own frames
    const auto plan = plan_of({{total, total}});
    // The ranges take the very start, a stretch that begins just after a multiple of the 12-frame
    // key interval and runs over later ones, a single frame just before such a multiple, and a
    // tail past the source's end, where the last frame is repeated.
    const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {{0, 10}, {37, 61}, {59, 60}, {90, 110}};
    for (const auto& [first, end] : ranges) {
      SCOPED_TRACE(std::to_string(first) + "-" + std::to_string(end));
      // The reference decodes the file from its beginning, seals it to the plan's clock and only
      // then trims, so it depends on no seek. The end of the range is exclusive: 37 to 61 is 24
      // frames.
      const std::string from_start = sealed_source_filter(total) + ",trim=start_frame=" + std::to_string(first) +
                                     ":end_frame=" + std::to_string(end) +
                                     ",setpts=PTS-STARTPTS,settb=expr=1/30,setpts=N";
      const std::vector<std::string> want = frame_hashes({"-i", source}, from_start);
      // Without this count, two decodes that both came out empty or short would compare as equal.
      ASSERT_EQ(want.size(), static_cast<std::size_t>(end - first));
      EXPECT_EQ(frame_hashes(seeked_input_arguments(source, *anchor, first, 30),
                             seeked_range_filter(plan, *anchor, first, end)),
                want);
    }
  }
}

TEST(MergeRender, SourceAnchorFromTheReport) {
  // 45000 ticks of 1/30000 second put the first frame at 1.5 seconds. The lead is that time less
  // the container's start: 0.1 with a start of 1.4, and the full 1.5 where the report gives no
  // start.
  const Json frames = Json::array({{{"best_effort_timestamp", 45000}}});
  const Json streams = Json::array({{{"time_base", "1/30000"}}});
  struct Case {
    Json report;
    std::optional<SourceAnchor> want;
  };
  // In the negative case -1024/512 is -2 seconds, equal to the container's start, so the lead is
  // 0. No anchor comes from a report without frames, a frame lacking its best-effort timestamp, a
  // zero time base, or a report that is not an object.
  const std::vector<Case> cases = {
      {{{"frames", frames}, {"streams", streams}, {"format", {{"start_time", "1.400000"}}}}, SourceAnchor{45000, 0.1}},
      {{{"frames", frames}, {"streams", streams}}, SourceAnchor{45000, 1.5}},
      {{{"frames", Json::array({{{"best_effort_timestamp", -1024}}})}, {"streams", Json::array({{{"time_base", "1/512"}}})},
        {"format", {{"start_time", "-2.000000"}}}},
       SourceAnchor{-1024, 0.0}},
      {{{"frames", Json::array()}, {"streams", streams}}, std::nullopt},
      {{{"frames", Json::array({{{"pkt_dts", 3}}})}, {"streams", streams}}, std::nullopt},
      {{{"frames", frames}, {"streams", Json::array({{{"time_base", "0/1"}}})}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SourceAnchor> got = source_anchor_from_report(c.report);
    // Fatal, since the lines below read c.want through its pointer operator once got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.report.dump();
    if (got) {
      EXPECT_EQ(got->first_pts, c.want->first_pts);
      EXPECT_NEAR(got->lead_seconds, c.want->lead_seconds, 1e-9) << c.report.dump();
    }
  }
  const auto anchor = source_anchor_from_report(cases[0].report);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(anchor->time_base_num, 1);
  EXPECT_EQ(anchor->time_base_den, 30000);
  // A seeked clock skips the frames before the seek point only where a frame
  // is a whole number of ticks.
  struct Skip {
    std::int64_t num, den, first, fps, want;
  };
  // 30000 ticks a second at 30 fps is 1000 per frame, and 15360 is 512, both whole; 1000/30 is
  // not, so nothing is skipped. The skip stops two frames and half a second short: 100 - 2 - 15 =
  // 83, and at 25 fps 100 - 2 - 12 = 86. Frame 10 lies within that margin and gives 0, as does an
  // unset 0/0 time base.
  for (const Skip& k : std::vector<Skip>{{1, 30000, 100, 30, 83},  {1, 15360, 100, 30, 83}, {1, 1000, 100, 30, 0},
                                         {1001, 30000, 100, 30, 0}, {1, 90000, 10, 30, 0},   {1, 50, 100, 25, 86},
                                         {0, 0, 100, 30, 0}}) {
    EXPECT_EQ(skippable_frames({0, 0.0, k.num, k.den}, k.first, k.fps), k.want) << k.num << "/" << k.den;
  }
  EXPECT_EQ(anchored_source_filter(45000, 300),
            "setpts=PTS-45000,fps=fps=30:start_time=0:round=near,tpad=stop=-1:stop_mode=clone,trim=end_frame=300,"
            "settb=expr=1/30,setpts=N");
  // Subtracting a negative first timestamp has to be written as PTS+7, not as PTS followed by two
  // minus signs.
  EXPECT_EQ(anchored_source_filter(-7, 10).rfind("setpts=PTS+7,fps=fps=30:", 0), 0u);
  const SourceAnchor at_start{0, 0.0};
  // Two frames and half a second early; nothing to seek near the start.
  EXPECT_EQ(seeked_input_arguments("/v.mp4", at_start, 17, 30),
            (std::vector<std::string>{"-copyts", "-noaccurate_seek", "-i", "/v.mp4"}));
  // Frame 62 less two frames is 60, or 2 seconds; less half a second and plus the 0.25 lead gives
  // 1.75. Frame 17 above comes to exactly 0, so no -ss is written. The last argument becomes the
  // decoder's thread count, left out when not given.
  EXPECT_EQ(seeked_input_arguments("/v.mp4", {0, 0.25}, 62, 30, 2),
            (std::vector<std::string>{"-copyts", "-noaccurate_seek", "-ss", "1.750000", "-threads", "2", "-i",
                                      "/v.mp4"}));
}

// Mean luma of every frame of a video.
std::vector<double> frame_lumas(const std::string& video) {
  // Keeps the mean as a fraction where shown_frames rounds to a frame number, so blended pictures
  // that lie between two source frames can be compared too. Gray output is one plane, 4096 bytes a
  // frame.
  const auto r = tvl::media::run_tool(tvl::media::tool_command(
      tvl::media::Tool::Ffmpeg, {"-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "gray", "-"}));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<double> lumas;
  const std::size_t bytes = SIDE * SIDE;
  for (std::size_t at = 0; at + bytes <= r.stdout_text.size(); at += bytes) {
    double sum = 0;
    for (std::size_t i = 0; i < bytes; ++i) sum += static_cast<unsigned char>(r.stdout_text[at + i]);
    lumas.push_back(sum / bytes);
  }
  return lumas;
}

TEST(MergeRender, DirectSegmentedRenderShowsTheSinglePassFrames) {
  // Frozen and blended stretches, a stretch at the very start and one at the
  // end, a cue chunk that keeps its length, one-frame chunks of a flat
  // picture (as source clips they would be tiny files), and no stretch at all.
  tvl::test::TempDir dir{"tvl_render_direct_"};
  // 96 frames are enough for each plan below, the longest of which reads 90, so no result rests on
  // repeating the source's end. Key frames and B-frames make cuts fall inside groups of pictures.
  const std::string source = numbered_source(dir, "src.mp4", "30", 96, {"-g", "12", "-bf", "2"});
  const std::vector<std::vector<tvl::test::ChunkSpec>> plans = {
      {{30, 30}, {20, 35}, {40, 40}},
      {{10, 19}, {25, 25}, {12, 12}, {15, 30}, {8, 8}, {16, 23}},
      {{30, 30}, {1, 4}, {1, 1}, {1, 3}, {20, 20}},
      {{40, 40}, {50, 50}},
  };
  // Each plan runs under both strategies, with the single pass as the reference. Fresh directories
  // for every run keep the check for a leftover source clip from seeing an earlier run's files.
  for (const auto& specs : plans) {
    const auto plan = plan_of(specs);
    for (const std::string strategy : {"freeze_frame", "frame_blend"}) {
      SCOPED_TRACE(strategy + " " + std::to_string(specs.size()) + " chunks");
      tvl::test::TempDir one{"tvl_single_"};
      tvl::test::TempDir seg{"tvl_direct_"};
      render_plan_single_pass(kRender, source, plan, one.file("t.mp4"), tvl::main::decode_strategy(strategy).kind, one.path());
      const auto out = tvl::test::capture_output(
          [&] { render_plan_segmented(kRender, source, plan, seg.file("t.mp4"), tvl::main::decode_strategy(strategy).kind, seg.path()); });
      // Only the start of the output is compared, as the render may print more lines after it.
      EXPECT_EQ(out.out.rfind("[Timeline] Source segment batch 1/1 (" + std::to_string(specs.size()) + " chunks)\n", 0),
                0u)
          << out.out;
      EXPECT_FALSE(tvl::paths::exists(seg.file("source_0001_00000.mp4")));  // straight from the source
      const std::vector<double> want = frame_lumas(one.file("t.mp4"));
      const std::vector<double> got = frame_lumas(seg.file("t.mp4"));
      // Fatal, because the loop below indexes both lists by the same position.
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(static_cast<std::int64_t>(got.size()), plan.total_frames());
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got[k], want[k], 0.75) << "frame " << k;  // a frame apart is 2 levels
      }
    }
  }
}

}  // namespace
