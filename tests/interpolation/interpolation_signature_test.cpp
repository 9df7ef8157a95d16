/*
 * Checks how sample frames are chosen from a video and how brightness and colour figures are
 * worked out from their 48x48 RGB thumbnails. The first test pins the chosen indexes and the
 * ffmpeg filter text, the second feeds hand-made pixels through a substitute ffmpeg so that the
 * figures can be computed by hand, and the last encodes a real clip and samples that.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interpolation/visual_signature.hpp"
#include "media/render_profiles.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/rife_runtime.hpp"
#include "support/test_util.hpp"

namespace {
// The profile these renders run under: the default one.
const tvl::media::RenderSettings kRender;
}  // namespace

namespace ip = tvl::interpolation;
using tvl::test::error_of;
using tvl::test::TempDir;

namespace {

// Builds one rgb24 thumbnail: 48 * 48 pixels of three bytes make 6912 bytes, the size the error
// texts below count in.
std::string uniform(unsigned char r, unsigned char g, unsigned char b) {
  std::string rgb;
  for (int i = 0; i < 48 * 48; ++i) rgb += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
  return rgb;
}

void write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::vector<std::int64_t> range(std::int64_t n) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

}  // namespace

TEST(RifeVisualSignature, DistributedIndexes) {
  struct Case {
    std::int64_t frames, budget;
    std::vector<std::int64_t> expected;
  };
  // Budget 4 over 10 frames gives three indexes, the last frame among them. A clip that fits the
  // budget yields every index, a budget of 0 still yields frame 0, and a zero or negative frame
  // count yields nothing.
  const std::vector<Case> cases = {
      {10, 4, {0, 1, 9}},         {10, 7, {0, 1, 4, 5, 9}}, {10, 1, {0}},     {0, 65, {}},
      {-3, 65, {}},               {65, 65, range(65)},      {3, 0, {0}},      {5, 10, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ip::distributed_frame_indexes(c.frames, c.budget), c.expected) << c.frames << "/" << c.budget;
  }
  EXPECT_EQ(ip::distributed_frame_indexes(66).size(), 63u);
  const auto hundred = ip::distributed_frame_indexes(100);
  ASSERT_EQ(hundred.size(), 63u);
  EXPECT_EQ(std::vector<std::int64_t>(hundred.begin(), hundred.begin() + 8),
            (std::vector<std::int64_t>{0, 1, 3, 4, 6, 7, 10, 11}));
  EXPECT_EQ(std::vector<std::int64_t>(hundred.end() - 3, hundred.end()), (std::vector<std::int64_t>{96, 97, 99}));
  const auto thousand = ip::distributed_frame_indexes(1000);
  ASSERT_EQ(thousand.size(), 63u);
  EXPECT_EQ(std::vector<std::int64_t>(thousand.begin(), thousand.begin() + 8),
            (std::vector<std::int64_t>{0, 1, 32, 33, 64, 65, 97, 98}));
  EXPECT_EQ(ip::signature_filter_graph({0, 5}), "select='eq(n\\,0)+eq(n\\,5)',scale=48:48:flags=area,format=rgb24");
}

TEST(RifeVisualSignature, FiguresOfHandMadeThumbnails) {
  TempDir dir;
  tvl::test::ToolSwap swap(tvl::test::write_raw_ffmpeg(dir.path()), "ffprobe");
  write(dir.file("two.rgb"), uniform(128, 128, 128) + uniform(255, 0, 0));
  // Of the requested indexes, -1 and 12 lie outside the 10 frames and the second 5 is a duplicate.
  // The rest is sorted to 2, 5, so the grey thumbnail belongs to frame 2 and the red one to frame
  // 5.
  const ip::VisualSignature sig =
      ip::sample_video_visual_signature(kRender, dir.file("two.rgb"), 10, 65, {{5, 5, -1, 12, 2}});
  EXPECT_EQ(sig.samples, 2);
  ASSERT_EQ(sig.frames.size(), 2u);
  EXPECT_EQ(sig.frames[0], (ip::FrameMetrics{2, 128.0, 0.0, 0.0}));
  // Red carries 77/256 of the luma: 255 * 77 / 256 = 76.69921875.
  EXPECT_EQ(sig.frames[1], (ip::FrameMetrics{5, 76.69921875, 0.0, 255.0}));
  EXPECT_EQ(sig.mean_luma, (128.0 + 76.69921875) / 2);
  EXPECT_EQ(sig.chroma, 127.5);

  // Too few bytes for the chosen frames.
  EXPECT_EQ(error_of([&] {
              // Three frames need 3 * 6912 = 20736 bytes, but the file holds two thumbnails, 13824
              // bytes.
              ip::sample_video_visual_signature(kRender, dir.file("two.rgb"), 10, 65, {{1, 2, 3}});
            }),
            "RIFE 视觉核验帧不完整: expected=20736 bytes, actual=13824");
  EXPECT_EQ(error_of([&] { ip::sample_video_visual_signature(kRender, dir.file("two.rgb"), 0); }),
            "RIFE 视觉核验缺少有效帧数");
  EXPECT_EQ(error_of([&] {
              ip::sample_video_visual_signature(kRender, dir.file("two.rgb"), 10, 65, {{10, -1}});
            }),
            "RIFE 视觉核验没有可采样帧");
  // These two side files give the substitute tool its error output and exit code. Of the nine
  // lines the message keeps the last eight, so "a" is missing below.
  write(dir.file("two.rgb.err"), "a\nb\nc\nd\ne\nf\ng\nh\ni\n");
  write(dir.file("two.rgb.code"), "1");
  EXPECT_EQ(error_of([&] {
              ip::sample_video_visual_signature(kRender, dir.file("two.rgb"), 10, 65, {{2, 5}});
            }),
            "RIFE 输出无法解码核验:\nb\nc\nd\ne\nf\ng\nh\ni");
}

TEST(RifeVisualSignature, RealVideo) {
  TempDir dir;
  const std::string red = dir.file("red.mkv");
  // FFV1 is lossless and bgr0 stays in RGB, so the exact figures below survive encoding.
  tvl::test::make_lavfi_video(red, "color=c=red:s=64x64:r=30:d=0.5,format=rgb24", {"-c:v", "ffv1", "-pix_fmt", "bgr0"});
  const ip::VisualSignature sig = ip::sample_video_visual_signature(kRender, red, 15, 4);
  EXPECT_EQ(sig.samples, 3);  // 0, 1, 14
  ASSERT_EQ(sig.frames.size(), 3u);
  EXPECT_EQ(sig.frames[2].index, 14);
  EXPECT_EQ(sig.mean_luma, 76.69921875);
  EXPECT_EQ(sig.chroma, 255.0);
  // A video with fewer frames than claimed.
  EXPECT_EQ(error_of([&] { ip::sample_video_visual_signature(kRender, red, 30, 4); }),
            "RIFE 视觉核验帧不完整: expected=20736 bytes, actual=13824");
}
