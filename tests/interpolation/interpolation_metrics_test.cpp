/*
 * Checks the figures computed for one RGB thumbnail and the stream that obtains such thumbnails
 * from an ffmpeg child process. The arithmetic is compared exactly with hand-worked values and
 * with a per-pixel sum. The stream starts its decoder on the first next() call, returns one record
 * per frame, and checks the exit code on the request after the last one. Short input, bad exit
 * codes, missing programs and early closing each have their own expected ending. A small raw-frame
 * tool replaces ffmpeg where the tests must control bytes, stderr, exit code or timing.
 */
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interpolation/visual_metrics.hpp"
#include "media/render_profiles.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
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

// Yields side * side * 3 bytes, so side 16 gives the 768 bytes of one default-sized frame.
std::string uniform(int side, unsigned char r, unsigned char g, unsigned char b) {
  std::string rgb;
  for (int i = 0; i < side * side; ++i) rgb += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
  return rgb;
}

void write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Reads up to the empty result, so it also passes through the exit check that follows the last
// record. Errors from next() are not caught here.
std::vector<ip::FrameMetrics> drain(ip::VisualMetricsStream& stream) {
  std::vector<ip::FrameMetrics> out;
  while (auto m = stream.next()) out.push_back(*m);
  return out;
}

}  // namespace

TEST(VisualMetrics, FiguresOfOneThumbnail) {
  struct Case {
    const char* name;
    std::string rgb;
    double mean_luma, luma_std, chroma;
  };
  // 384 bytes are 128 pixels, half of a 16 x 16 frame. With values 0 and 255 in equal number the
  // mean is 127.5, and every pixel lies 127.5 away from it, so the deviation is 127.5 too.
  std::string half = uniform(16, 0, 0, 0).substr(0, 384) + uniform(16, 255, 255, 255).substr(0, 384);
  // Pure red gives 77 * 255 / 256 = 76.69921875. Division by 256 is exact in a double, so these
  // cases need no tolerance.
  const std::vector<Case> cases = {
      {"gray", uniform(16, 128, 128, 128), 128.0, 0.0, 0.0},
      {"black", uniform(16, 0, 0, 0), 0.0, 0.0, 0.0},
      {"white", uniform(16, 255, 255, 255), 255.0, 0.0, 0.0},
      {"red", uniform(16, 255, 0, 0), 76.69921875, 0.0, 255.0},
      {"half black, half white", half, 127.5, 127.5, 0.0},
  };
  for (const Case& c : cases) {
    const ip::FrameMetrics m = ip::visual_metrics_from_rgb(c.rgb, 7, 16);
    EXPECT_EQ(m.index, 7) << c.name;
    EXPECT_EQ(m.mean_luma, c.mean_luma) << c.name;
    EXPECT_EQ(m.luma_std, c.luma_std) << c.name;
    EXPECT_EQ(m.chroma, c.chroma) << c.name;
  }
  // The integer sums give the same doubles as summing every pixel's terms.
  std::string noise;
  unsigned seed = 12345;
  // A fixed seed makes the noise the same on each run. Unsigned overflow wraps by definition, and
  // the shift keeps the top byte, whose bits vary more than the low ones.
  for (int i = 0; i < 16 * 16 * 3; ++i) noise.push_back(static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24));
  double sum = 0, square = 0, chroma = 0;
  for (std::size_t i = 0; i < noise.size(); i += 3) {
    const unsigned r = static_cast<unsigned char>(noise[i]), g = static_cast<unsigned char>(noise[i + 1]),
                   b = static_cast<unsigned char>(noise[i + 2]);
    // Each luma is a multiple of 1/256 and its square a multiple of 1/65536. Sums over 256 pixels
    // fit a double without rounding, which is why exact equality with integer sums can be
    // demanded.
    const double luma = (77 * r + 150 * g + 29 * b) / 256.0;
    sum += luma;
    square += luma * luma;
    chroma += std::max({r, g, b}) - std::min({r, g, b});
  }
  const ip::FrameMetrics m = ip::visual_metrics_from_rgb(noise, 0, 16);
  EXPECT_EQ(m.mean_luma, sum / 256);
  // The clamp to 0 keeps a slightly negative variance, possible through rounding, from turning the
  // root into NaN.
  EXPECT_EQ(m.luma_std, std::sqrt(std::max(0.0, square / 256 - (sum / 256) * (sum / 256))));
  EXPECT_EQ(m.chroma, chroma / 256);

  // One byte less than 16 * 16 * 3 = 768 is refused, and the message names the index passed in, 4.
  EXPECT_EQ(error_of([] { ip::visual_metrics_from_rgb(std::string(767, '\0'), 4, 16); }),
            "RIFE 全帧视觉核验帧不完整: frame=4, expected=768, actual=767");
}

TEST(VisualMetrics, CommandAndSmallestSide) {
  // Side 4 is below the minimum: the filter expected further down reads scale=8:8.
  ip::VisualMetricsStream stream(kRender, "clip.mp4", 12, 4);
  const std::vector<std::string> argv = stream.command();
  // Positions 6 and 8 hold the values of the two thread options and are not compared. Adding an
  // option before -i shifts the fixed offsets used here.
  const std::vector<std::string> tail(argv.begin() + 9, argv.end());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 6),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-v", "error", "-filter_threads"}));
  EXPECT_EQ(argv[7], "-filter_complex_threads");
  EXPECT_EQ(tail, (std::vector<std::string>{"-i", tvl::paths::abspath("clip.mp4"), "-map", "0:v:0", "-an", "-sn", "-dn",
                                            "-vf", "scale=8:8:flags=area,format=rgb24", "-frames:v", "12",
                                            "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                            "pipe:1"}));
}

TEST(VisualMetrics, StreamOverRealVideos) {
  TempDir dir;
  const std::string red = dir.file("red.mkv");
  // FFV1 is lossless and bgr0 stores RGB directly, so red returns as exactly 255, 0, 0. A YUV
  // format could change the values and break the equality below. 0.2 seconds at 30 frames per
  // second make the 6 frames.
  tvl::test::make_lavfi_video(red, "color=c=red:s=32x32:r=30:d=0.2,format=rgb24", {"-c:v", "ffv1", "-pix_fmt", "bgr0"});
  {
    ip::VisualMetricsStream stream(kRender, red, 6);
    const auto records = drain(stream);
    ASSERT_EQ(records.size(), 6u);
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i], (ip::FrameMetrics{static_cast<std::int64_t>(i), 76.69921875, 0.0, 255.0}));
    }
  }
  {
    // More frames than expected: exactly the expected records, normal end.
    ip::VisualMetricsStream stream(kRender, red, 4);
    EXPECT_EQ(drain(stream).size(), 4u);
  }
  const std::string five = dir.file("five.mp4");
  tvl::test::make_lavfi_video(five, "testsrc2=s=64x48:r=30:d=0.1667", {"-frames:v", "5", "-c:v", "libx264",
                                                                      "-pix_fmt", "yuv420p"});
  ip::VisualMetricsStream stream(kRender, five, 10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream.next().has_value());
  // With nothing on stderr the message ends after the count, without the colon and quoted lines.
  EXPECT_EQ(error_of([&] { stream.next(); }), "RIFE 全帧视觉核验只解码到 5/10 帧");
  EXPECT_FALSE(stream.next().has_value());  // a failed stream delivers nothing more

  // A file that is no video: ffmpeg fails at once, its error lines are quoted.
  write(dir.file("junk.mp4"), "not a video");
  ip::VisualMetricsStream junk(kRender, dir.file("junk.mp4"), 3);
  const std::string junk_error = error_of([&] { junk.next(); });
  // Only the fixed start is compared, because the quoted wording belongs to ffmpeg and can change
  // with its version.
  EXPECT_EQ(junk_error.rfind("RIFE 全帧视觉核验只解码到 0/3 帧:\n", 0), 0u) << junk_error;
}

TEST(VisualMetrics, StreamFailuresFromHandMadeFrames) {
  TempDir dir;
  tvl::test::ToolSwap swap(tvl::test::write_raw_ffmpeg(dir.path()), "ffprobe");
  // Three different colours let the checks below notice swapped or repeated records: the middle
  // one must have the luma of red.
  const std::string frames = uniform(16, 10, 200, 30) + uniform(16, 255, 0, 0) + uniform(16, 0, 0, 255);
  write(dir.file("three.rgb"), frames);

  // Nothing runs before the first request; zero or fewer frames fail there.
  for (std::int64_t bad : {0, -2}) {
    // The constructor accepts the bad count without throwing; the error belongs to next().
    ip::VisualMetricsStream stream(kRender, dir.file("three.rgb"), bad);
    EXPECT_EQ(error_of([&] { stream.next(); }), "RIFE 全帧视觉核验缺少有效帧数");
  }
  {
    ip::VisualMetricsStream stream(kRender, dir.file("three.rgb"), 3);
    const auto records = drain(stream);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].mean_luma, 76.69921875);
    EXPECT_EQ(records[2].index, 2);
  }
  // A short read: the count of complete frames and the error tail (last 8 lines).
  write(dir.file("short.rgb"), frames.substr(0, 768 + 100));
  std::string err;
  for (int i = 1; i <= 10; ++i) err += "line " + std::to_string(i) + "\n";
  write(dir.file("short.rgb.err"), "  \n" + err + "\n ");
  {
    ip::VisualMetricsStream stream(kRender, dir.file("short.rgb"), 3);
    ASSERT_TRUE(stream.next().has_value());
    EXPECT_EQ(error_of([&] { stream.next(); }),
              "RIFE 全帧视觉核验只解码到 1/3 帧:\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10");
  }
  // Every frame delivered but a non-zero exit: reported on the request after
  // the last record, with the line feed even when stderr is empty.
  write(dir.file("three.rgb.code"), "3");
  {
    ip::VisualMetricsStream stream(kRender, dir.file("three.rgb"), 3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream.next().has_value());
    EXPECT_EQ(error_of([&] { stream.next(); }), "RIFE 全帧视觉核验 FFmpeg 失败 (exit 3):\n");
  }
  {
    // Closing right after the last record skips the exit check.
    ip::VisualMetricsStream stream(kRender, dir.file("three.rgb"), 3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream.next().has_value());
    stream.close();
    EXPECT_FALSE(stream.next().has_value());
  }
  // An ffmpeg that cannot start: the OS error, unchanged.
  {
    // This inner swap points at a path that does not exist. Construction still succeeds, since the
    // process is started by next().
    tvl::test::ToolSwap missing(dir.file("absent"), "ffprobe");
    ip::VisualMetricsStream stream(kRender, dir.file("three.rgb"), 3);
    EXPECT_THROW(stream.next(), std::system_error);
  }
}

TEST(VisualMetrics, EarlyCloseKillsAndReapsTheDecoder) {
  TempDir dir;
  tvl::test::ToolSwap swap(tvl::test::write_raw_ffmpeg(dir.path()), "ffprobe");
  write(dir.file("slow.rgb"), uniform(16, 1, 2, 3) + uniform(16, 1, 2, 3) + uniform(16, 1, 2, 3) + uniform(16, 4, 5, 6));
  // Makes the tool linger for 30 seconds while the stream still expects more frames. If closing or
  // destruction waited for it to finish by itself, the 10-second limit at the end would be missed.
  write(dir.file("slow.rgb.sleep"), "30");
  const auto start = std::chrono::steady_clock::now();
  {
    ip::VisualMetricsStream stream(kRender, dir.file("slow.rgb"), 10);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream.next().has_value());
    stream.close();
    EXPECT_FALSE(stream.next().has_value());
  }
  {
    // Covers the path without close(): the destructor alone has to end the child in time.
    ip::VisualMetricsStream dropped(kRender, dir.file("slow.rgb"), 10);
    ASSERT_TRUE(dropped.next().has_value());
  }  // destroyed without close
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(VisualMetrics, ExactPipeReadStopsAtTheEnd) {
  tvl::proc::StreamingChild child({"head", "-c", "100", "/dev/zero"});
  std::string buffer(768, 'x');
  // The request is for 768 bytes but the pipe ends after 100. The call must return the short
  // count, as the stream needs it to tell a partial frame from a complete one.
  EXPECT_EQ(child.read_exact(buffer.data(), 768), 100u);
  EXPECT_EQ(child.wait(), 0);
}
