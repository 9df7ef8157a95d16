/*
 * Pins down how interpolated output is judged against its source, from single border values up to
 * the complete contract on encoded clips. The tests climb in layers: the mapping of an output
 * frame to source neighbours, the per-frame check on plain figures, the scan over raw RGB frames,
 * and finally count, size, colour and scan in that order. For the raw scans a replacement ffmpeg
 * is swapped in, so the tests choose the exact pixels. Error texts are compared word for word, and
 * the exception type matters too, since it separates corrupt output from plain run-time failures.
 */
#include <exception>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "interpolation/rife_errors.hpp"
#include "interpolation/visual_contract.hpp"
#include "media/render_profiles.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/rife_runtime.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {
// The profile these renders run under: the default one.
const tvl::media::RenderSettings kRender;
}  // namespace

namespace ip = tvl::interpolation;
using tvl::test::error_of;
using tvl::test::TempDir;

namespace {

// Gives 256 pixels of 3 bytes, so 768 bytes: one 16 x 16 rgb24 frame. Every pixel is the same,
// which makes luma_std 0 and chroma the distance between the largest and smallest channel.
std::string uniform(unsigned char r, unsigned char g, unsigned char b) {
  std::string rgb;
  for (int i = 0; i < 256; ++i) rgb += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
  return rgb;
}

// A detailed, colourful 16 x 16 thumbnail (luma_std and chroma well above 8).
std::string detailed(int shift) {
  std::string rgb;
  for (int i = 0; i < 256; ++i) {
    // The shift rotates each row by whole columns and wraps at 16, so every shift holds the same
    // set of pixels in another order. Mean, deviation and chroma therefore stay equal between
    // shifts, and a copied or displaced frame differs in none of the checked figures.
    const int x = (i + shift) % 16;
    rgb += {static_cast<char>(60 + x * 8), static_cast<char>(40 + (i / 16) * 6), static_cast<char>(200)};
  }
  return rgb;
}

// Joins the frames without header or separator; a reader can find the borders only by counting 768
// bytes per frame.
std::string frames_of(const std::vector<std::string>& frames) {
  std::string all;
  for (const std::string& f : frames) all += f;
  return all;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// tool can open it. Truncation lets later cases reuse the same name.
void write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The index is fixed at 0 because the border cases compare a text that carries no frame number.
ip::FrameMetrics metrics(double mean_luma, double luma_std, double chroma) { return {0, mean_luma, luma_std, chroma}; }

}  // namespace

TEST(RifeVisualContract, NeighbourMapping) {
  struct Case {
    std::int64_t source, target, output;
    std::pair<std::int64_t, std::int64_t> expected;
  };
  // The pairs fit left = floor(output * (source - 1) / (target - 1)) and right = left + 1, capped
  // at the last source frame. For 10->25 and output 23 that is 23 * 9 / 24 = 8.625, hence {8, 9};
  // output 24 lands exactly on 9 and gives {9, 9}. First and last frames thus meet at both ends. A
  // target of 1 would divide by zero, so 5->1 needs its own answer, {0, 0}.
  const std::vector<Case> cases = {
      {10, 25, 0, {0, 1}}, {10, 25, 3, {1, 2}}, {10, 25, 12, {4, 5}}, {10, 25, 23, {8, 9}}, {10, 25, 24, {9, 9}},
      {2, 5, 0, {0, 1}},   {2, 5, 3, {0, 1}},   {2, 5, 4, {1, 1}},    {4, 4, 0, {0, 1}},    {4, 4, 1, {1, 2}},
      {4, 4, 2, {2, 3}},   {4, 4, 3, {3, 3}},   {1, 5, 4, {0, 0}},    {5, 1, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ip::rife_neighbour_indexes(c.output, c.source, c.target), c.expected)
        << c.source << "->" << c.target << " o=" << c.output;
  }
}

TEST(RifeVisualContract, VisualCheckBorders) {
  struct Case {
    const char* name;
    ip::ReferenceFigures refs;  // min_chroma, min_detail, min_luma, max_luma
    ip::FrameMetrics output;
    std::string failure;  // empty: passes
  };
  const ip::ReferenceFigures normal{32.0, 40.0, 100.0, 120.0};
  // Most rows sit on or just beside a limit, with the other figures chosen to keep further checks
  // quiet. A luma of 3.0 is black but 3.01 is not, and a reference min_luma of 15.99 excuses black
  // output where 16.0 does not. The flatness limit moves with source detail: at 10 the border lies
  // between 1.49 and 1.5, at 20 between 2.0 and 2.01. Changing a comparison from strict to
  // inclusive breaks one of these rows.
  const std::vector<Case> cases = {
      {"black at the borders", {32.0, 40.0, 16.0, 120.0}, metrics(3.0, 2.0, 0.0), "RIFE 插值帧异常黑屏: frame="},
      {"black just above", {32.0, 1.0, 16.0, 120.0}, metrics(3.01, 2.0, 40.0), ""},
      {"dark source lets black pass", {32.0, 1.0, 15.99, 20.0}, metrics(0.0, 0.0, 40.0), ""},
      {"black and gray: black first", normal, metrics(0.0, 0.0, 0.0), "RIFE 插值帧异常黑屏: frame="},
      {"white", normal, metrics(252.0, 2.0, 40.0), "RIFE 插值帧异常白屏: frame="},
      {"bright source lets white pass", {32.0, 1.0, 200.0, 239.01}, metrics(255.0, 0.0, 40.0), ""},
      {"gray at 8.0 passes with 32", normal, metrics(100.0, 30.0, 8.0), ""},
      {"gray at 7.99 fails with 32", normal, metrics(100.0, 30.0, 7.99), "RIFE 插值帧异常灰度化: frame="},
      {"monochrome source lets gray pass", {7.99, 40.0, 100.0, 120.0}, metrics(100.0, 30.0, 0.0), ""},
      {"flat 1.5 passes with 10", {32.0, 10.0, 100.0, 120.0}, metrics(100.0, 1.5, 40.0), ""},
      {"flat 1.49 fails with 10", {32.0, 10.0, 100.0, 120.0}, metrics(100.0, 1.49, 40.0),
       "RIFE 插值帧退化为纯色画面: frame="},
      {"flat 2.0 fails with 20", {32.0, 20.0, 100.0, 120.0}, metrics(100.0, 2.0, 40.0),
       "RIFE 插值帧退化为纯色画面: frame="},
      {"flat 2.01 passes with 20", {32.0, 20.0, 100.0, 120.0}, metrics(100.0, 2.01, 40.0), ""},
      {"flat source lets flat pass", {32.0, 7.99, 100.0, 120.0}, metrics(100.0, 0.0, 40.0), ""},
  };
  for (const Case& c : cases) {
    // No failure becomes an empty string, matching the passing rows. The returned text stops after
    // "frame=", so the number has to be appended by whoever knows the output index.
    EXPECT_EQ(ip::rife_visual_check_failure(c.refs, c.output).value_or(""), c.failure) << c.name;
  }
  // Each figure is taken on its own, not from one chosen frame: the lowest luma comes from frame
  // 0, while the lowest chroma, the lowest detail and the highest luma come from frame 1.
  const ip::ReferenceFigures two = ip::reference_figures({{0, 50.0, 9.0, 30.0}, {1, 70.0, 4.0, 12.0}});
  EXPECT_EQ(two.min_chroma, 12.0);
  EXPECT_EQ(two.min_detail, 4.0);
  EXPECT_EQ(two.min_luma, 50.0);
  EXPECT_EQ(two.max_luma, 70.0);
}

TEST(RifeVisualContract, ScanOfHandMadeFrames) {
  TempDir dir;
  // Declared after the directory, so the swap is destroyed first and the tool's folder outlives
  // its use.
  tvl::test::ToolSwap swap(tvl::test::write_raw_ffmpeg(dir.path()), "ffprobe");
  const std::string source = dir.file("source.rgb");
  write(source, frames_of({detailed(0), detailed(1), detailed(2), detailed(3)}));

  struct Case {
    const char* name;
    std::vector<std::string> output;
    std::string error;
  };
  // Four source frames become six, and the number in each message is the output position. The
  // black and white frames also have zero chroma and zero deviation, so they show that these two
  // checks come before gray and flat. The flat frame (180, 90, 40) has chroma 140 and luma near
  // 111, which leaves its missing detail as the only fault.
  const std::vector<Case> cases = {
      {"copies pass", {detailed(0), detailed(0), detailed(1), detailed(2), detailed(3), detailed(3)}, ""},
      {"black frame 2", {detailed(0), detailed(0), uniform(0, 0, 0), detailed(2), detailed(3), detailed(3)},
       "RIFE 插值帧异常黑屏: frame=2"},
      {"white frame 5", {detailed(0), detailed(0), detailed(1), detailed(2), detailed(3), uniform(255, 255, 255)},
       "RIFE 插值帧异常白屏: frame=5"},
      {"gray frame 1", {detailed(0), uniform(60, 60, 60), detailed(1), detailed(2), detailed(3), detailed(3)},
       "RIFE 插值帧异常灰度化: frame=1"},
      {"flat frame 3", {detailed(0), detailed(0), detailed(1), uniform(180, 90, 40), detailed(3), detailed(3)},
       "RIFE 插值帧退化为纯色画面: frame=3"},
  };
  for (const Case& c : cases) {
    write(dir.file("output.rgb"), frames_of(c.output));
    // Stays empty when the scan passes. Only the corruption type is caught below, so an error of
    // another type fails the test instead of being compared.
    std::string error;
    try {
      const ip::ScanResult scan = ip::scan_rife_visual_contract_full(kRender, source, dir.file("output.rgb"), 4, 6);
      EXPECT_EQ(scan.frames, 6) << c.name;
    } catch (const ip::RifeVisualCorruptionError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }

  // A dark source lets black output pass.
  write(dir.file("dark.rgb"), frames_of({uniform(8, 8, 8), uniform(9, 9, 9)}));
  // The luma weights add up to 256, so gray 8 and 9 have mean luma 8 and 9, under the dark-source
  // border of 16. Their chroma and detail are 0, which keeps the gray and flat checks quiet as
  // well.
  write(dir.file("black.rgb"), frames_of({uniform(0, 0, 0), uniform(0, 0, 0), uniform(0, 0, 0)}));
  EXPECT_EQ(ip::scan_rife_visual_contract_full(kRender, dir.file("dark.rgb"), dir.file("black.rgb"), 2, 3).frames, 3);

  // One output frame: compared with source frame 0 alone; the rest of the
  // source is decoded afterwards and counted into the means.
  write(dir.file("one.rgb"), uniform(200, 10, 10));
  write(dir.file("pair.rgb"), frames_of({uniform(200, 10, 10), uniform(0, 0, 0)}));
  const ip::ScanResult single =
      ip::scan_rife_visual_contract_full(kRender, dir.file("pair.rgb"), dir.file("one.rgb"), 2, 1);
  // The value is 17190 / 256 = 67.1484375, exact in binary, so plain equality is fair. The black
  // second source frame adds nothing to the sums but counts in the divisor, which halves both luma
  // and chroma (190 to 95).
  const double red_luma = (77 * 200 + 150 * 10 + 29 * 10) / 256.0;
  EXPECT_EQ(single.source.mean_luma, red_luma / 2);
  EXPECT_EQ(single.output.mean_luma, red_luma);
  EXPECT_EQ(single.source.chroma, 95.0);
  EXPECT_EQ(single.output.chroma, 190.0);

  // A source shorter than claimed fails as a decoding error.
  write(dir.file("short_source.rgb"), frames_of({detailed(0), detailed(1)}));
  // The output holds its full four frames, so the 2/4 in the message can only be the source's
  // count. Output frame 1 already needs source frames 1 and 2, and frame 2 is absent.
  write(dir.file("output.rgb"), frames_of({detailed(0), detailed(1), detailed(1), detailed(1)}));
  const std::string error = error_of(
      [&] { ip::scan_rife_visual_contract_full(kRender, dir.file("short_source.rgb"), dir.file("output.rgb"), 4, 4); });
  EXPECT_EQ(error, "RIFE 全帧视觉核验只解码到 2/4 帧");
}

TEST(RifeVisualContract, WholeContractInItsOrder) {
  TempDir dir;
  const std::string bt709_tags[] = {"-pix_fmt", "yuv420p", "-color_range", "tv", "-colorspace", "bt709",
                                    "-color_primaries", "bt709", "-color_trc", "bt709"};
  // The clips differ only in size or colour tags; codec, rate and content pattern stay the same,
  // so each later failure has one cause.
  auto clip = [&](const std::string& name, const std::string& size, int frames, bool tagged) {
    std::vector<std::string> options{"-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast"};
    if (tagged) options.insert(options.end(), std::begin(bt709_tags), std::end(bt709_tags));
    else options.insert(options.end(), {"-pix_fmt", "yuv420p"});
    const std::string path = dir.file(name);
    tvl::test::make_lavfi_video(path, "testsrc2=s=" + size + ":r=30:d=1", options);
    return path;
  };
  const std::string source = clip("source.mp4", "64x48", 6, true);
  const std::string small = clip("small.mp4", "32x32", 6, true);
  const std::string untagged = clip("untagged.mp4", "64x48", 6, false);

  // Passing: one line with the means and the colour record.
  const auto out = tvl::test::capture_output([&] { ip::assert_rife_visual_contract(kRender, source, source, 6, 6); });
  // Searching backwards from position 0 is a prefix test. The measured means after the prefix are
  // left open because they depend on the encoder.
  EXPECT_EQ(out.out.rfind("[RIFE] 全帧视觉核验 6 帧: chroma ", 0), 0u) << out.out;
  EXPECT_NE(out.out.find(", color=yuv420p/tv/bt709/bt709/bt709\n"), std::string::npos) << out.out;

  // Frame count first (a plain run-time error), then size, then colour.
  auto kind_and_text = [](const std::function<void()>& body) -> std::pair<std::string, std::string> {
    try {
      body();
    } catch (const ip::RifeVisualCorruptionError& e) {
      return {"corrupt", e.what()};
    } catch (const tvl::RuntimeError& e) {
      return {"runtime", e.what()};
    }
    return {"none", ""};
  };
  // The small clip is wrong in two ways here, six frames instead of seven and 32x32 instead of
  // 64x48; only the count is reported. The next call corrects the count, and the size error
  // appears.
  EXPECT_EQ(kind_and_text([&] { ip::assert_rife_visual_contract(kRender, source, small, 6, 7); }),
            (std::pair<std::string, std::string>{"runtime", "视频帧契约不一致: expected=7@30/1, actual=6@30/1"}));
  EXPECT_EQ(kind_and_text([&] { ip::assert_rife_visual_contract(kRender, source, small, 6, 6); }),
            (std::pair<std::string, std::string>{"corrupt", "RIFE 输出尺寸不一致: source=(64, 48), output=(32, 32)"}));
  EXPECT_EQ(
      kind_and_text([&] { ip::assert_rife_visual_contract(kRender, source, untagged, 6, 6); }),
      (std::pair<std::string, std::string>{
          "runtime", "RIFE 输出色彩契约异常: range=unknown, space=unknown, transfer=unknown, primaries=unknown"}));

  // A scan that cannot decode becomes a retryable corruption error with the
  // same text, keeping the decoding error as its cause.
  const std::string broken = tvl::test::write_fake_tool(dir.path(), "broken", "echo 'decode error' >&2; exit 1");
  // Only ffmpeg is replaced. The real ffprobe must stay, or the contract would fail at its earlier
  // probes and not reach the scan.
  tvl::test::ToolSwap swap(broken, tvl::runtime::ffprobe_exe());
  try {
    ip::assert_rife_visual_contract(kRender, source, source, 6, 6);
    ADD_FAILURE() << "no error";
  } catch (const ip::RifeVisualCorruptionError& e) {
    EXPECT_STREQ(e.what(), "RIFE 全帧视觉核验只解码到 0/6 帧:\ndecode error");
    // An exception thrown with std::throw_with_nested also derives from std::nested_exception, so
    // this cast finds the stored cause; a null result means the cause was lost.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    try {
      nested->rethrow_nested();
    } catch (const tvl::RuntimeError& cause) {
      EXPECT_STREQ(cause.what(), e.what());
      // The cause itself must not be retryable: only the outer error carries that meaning.
      EXPECT_EQ(dynamic_cast<const ip::RifeRetryableError*>(&cause), nullptr);
    }
  }
}
