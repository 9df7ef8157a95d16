/*
 * Checks what is read from a video before and after interpolation: frame size, pixel aspect ratio,
 * colour tags, and whether a folder holds a complete numbered image sequence. Real clips with
 * known tags show that the probes work with ffprobe, while small scripts in its place supply odd
 * reports and failures. The colour record read by the probe decides which filter chain a source
 * gets and whether an output meets the BT.709 contract. Aspect ratio falls back to 1/1 on trouble,
 * whereas size and colour raise an error with a prefix.
 */
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "interpolation/stream_probes.hpp"
#include "platform/fs.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/rife_runtime.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace ip = tvl::interpolation;
using tvl::test::error_of;
using tvl::test::TempDir;

namespace {

// Small tagged clips, made once per process.
struct Clips {
  // Must stay the first member: the paths below call dir.file() in their initialisers, and members
  // are initialised in declaration order. It is also destroyed last.
  TempDir dir{"tvl_rife_probe_"};
  std::string bt709 = dir.file("bt709.mp4");
  std::string untagged = dir.file("untagged.mp4");
  std::string full_range = dir.file("full_range.mp4");
  std::string pq = dir.file("pq.mp4");
  std::string hlg = dir.file("hlg.mp4");
  std::string bt2020 = dir.file("bt2020.mp4");
  std::string audio = dir.file("audio.m4a");
  Clips() {
    // 0.1 seconds at 30 frames per second make three frames, enough because only stream tags and
    // sizes are read.
    const std::string src = "testsrc2=s=64x48:r=30:d=0.1";
    const std::vector<std::string> x264{"-c:v", "libx264", "-preset", "ultrafast"};
    // Copies the shared encoder options for each clip and appends its tags, so no tag leaks into
    // the next clip.
    auto tagged = [&](const std::string& path, std::vector<std::string> tags) {
      std::vector<std::string> options = x264;
      options.insert(options.end(), tags.begin(), tags.end());
      tvl::test::make_lavfi_video(path, src, options);
    };
    tagged(bt709, {"-pix_fmt", "yuv420p", "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709",
                   "-color_trc", "bt709"});
    tagged(untagged, {"-pix_fmt", "yuv420p"});
    // Serves two tests: the 16/15 pixel aspect ratio for the probe of that value, and full range
    // with the other colour tags absent for the chain and contract tests.
    tagged(full_range, {"-vf", "setsar=16/15", "-pix_fmt", "yuvj420p", "-color_range", "pc"});
    tagged(pq, {"-pix_fmt", "yuv420p", "-color_range", "tv", "-colorspace", "bt2020nc", "-color_primaries", "bt2020",
                "-color_trc", "smpte2084"});
    // Only the transfer is tagged, so this clip shows that an HDR transfer is enough without the
    // other tags.
    tagged(hlg, {"-pix_fmt", "yuv420p", "-color_trc", "arib-std-b67"});
    tagged(bt2020, {"-pix_fmt", "yuv420p", "-color_range", "tv", "-colorspace", "bt2020nc", "-color_primaries",
                    "bt2020", "-color_trc", "bt2020-10"});
    tvl::test::make_lavfi_video(audio, "sine=d=0.2", {"-c:a", "aac"});
  }
};

// The static local is built at the first call, not at program start, so the encoding runs only if
// a test asks for a clip. Later calls return the same object.
const Clips& clips() {
  static const Clips c;
  return c;
}

}  // namespace

TEST(RifeStreamProbes, GeometryAndSampleAspectRatio) {
  EXPECT_EQ(ip::probe_video_geometry(clips().bt709), (std::pair<std::int64_t, std::int64_t>(64, 48)));
  EXPECT_EQ(ip::probe_video_sar(clips().bt709), "1/1");
  EXPECT_EQ(ip::probe_video_sar(clips().full_range), "16/15");
  // A file without video and a path that does not exist both give the fallback 1/1, while the size
  // probe throws for the same two inputs.
  EXPECT_EQ(ip::probe_video_sar(clips().audio), "1/1");
  EXPECT_EQ(ip::probe_video_sar(clips().dir.file("missing.mp4")), "1/1");
  EXPECT_EQ(error_of([] { ip::probe_video_stream_metadata(clips().audio); }), "缺少视频流");
  // The wrappers put their own prefix before the inner text, so the same missing stream reads
  // differently for size and colour. The bare metadata probe above adds none.
  EXPECT_EQ(error_of([] { ip::probe_video_geometry(clips().audio); }), "无法读取 RIFE 视频尺寸: 缺少视频流");
  EXPECT_EQ(error_of([] { ip::probe_video_color_contract(clips().audio); }), "无法读取 RIFE 色彩信息: 缺少视频流");
  const std::string missing = error_of([] { ip::probe_video_geometry(clips().dir.file("missing.mp4")); });
  EXPECT_EQ(missing.rfind("无法读取 RIFE 视频尺寸: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
}

TEST(RifeStreamProbes, ReportedValuesFromAStandInProbe) {
  TempDir dir;
  struct Case {
    const char* report;
    std::string sar;
    std::string geometry;  // "w,h" or the error
  };
  // A zero side, "N/A" or a decimal in the ratio gives 1/1, but 2:2 stays 2/2 without being
  // reduced. For size, a missing or null side counts as 0, and numeric strings and 480.0 become
  // integers. Empty output is treated like a report without streams, whereas text that is not JSON
  // raises a parse error.
  const std::vector<Case> cases = {
      {R"({"streams": [{"height": 48, "sample_aspect_ratio": "0:1"}]})", "1/1", "0,48"},
      {R"({"streams": [{"width": 0, "height": null, "sample_aspect_ratio": "N/A"}]})", "1/1", "0,0"},
      {R"({"streams": [{"width": "640", "height": 480.0, "sample_aspect_ratio": "4.5:1"}]})", "1/1", "640,480"},
      {R"({"streams": [{"width": 8, "height": 8, "sample_aspect_ratio": "2:2"}]})", "2/2", "8,8"},
      {R"({"streams": [{"width": 8, "height": 8, "sample_aspect_ratio": " 16 / 15 "}]})", "16/15", "8,8"},
      {R"({"streams": [{"width": "wide", "height": 8}]})", "1/1",
       "无法读取 RIFE 视频尺寸: invalid literal for int() with base 10: 'wide'"},
      {R"({"streams": []})", "1/1", "无法读取 RIFE 视频尺寸: 缺少视频流"},
      {"", "1/1", "无法读取 RIFE 视频尺寸: 缺少视频流"},
      {"not json", "1/1", "无法读取 RIFE 视频尺寸: Expecting value: line 1 column 1 (char 0)"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.file("report.json"), std::ios::trunc) << c.report;
    const std::string probe = tvl::test::write_fake_tool(dir.path(), "ffprobe", "cat '" + dir.file("report.json") + "'");
    // The second argument is the ffprobe path; ffmpeg is not needed for these probes. The swap is
    // made anew for each case, after its report has been written.
    tvl::test::ToolSwap swap("ffmpeg", probe);
    EXPECT_EQ(ip::probe_video_sar("x.mp4"), c.sar) << c.report;
    std::string geometry;
    try {
      const auto [w, h] = ip::probe_video_geometry("x.mp4");
      geometry = std::to_string(w) + "," + std::to_string(h);
    } catch (const std::exception& e) {
      // The message takes the place of "w,h", so one expected string covers both success and
      // failure.
      geometry = e.what();
    }
    EXPECT_EQ(geometry, c.geometry) << c.report;
  }
  // A failing probe quotes its stripped error output, or a fixed text.
  const std::string loud = tvl::test::write_fake_tool(dir.path(), "loud", "echo '  bad input  ' >&2; exit 1");
  const std::string quiet = tvl::test::write_fake_tool(dir.path(), "quiet", "exit 3");
  {
    tvl::test::ToolSwap swap("ffmpeg", loud);
    EXPECT_EQ(error_of([] { ip::probe_video_stream_metadata("x.mp4"); }), "bad input");
  }
  {
    // This tool exits with 3 and prints nothing, so there is no text to quote and "ffprobe failed"
    // is used.
    tvl::test::ToolSwap swap("ffmpeg", quiet);
    EXPECT_EQ(error_of([] { ip::probe_video_color_contract("x.mp4"); }), "无法读取 RIFE 色彩信息: ffprobe failed");
  }
  {
    tvl::test::ToolSwap swap("ffmpeg", dir.file("absent"));
    // A program that cannot be started is reported with its error number and path, behind the same
    // prefix as other size errors.
    EXPECT_EQ(error_of([&] { ip::probe_video_geometry("x.mp4"); }),
              "无法读取 RIFE 视频尺寸: [Errno 2] No such file or directory: '" + dir.file("absent") + "'");
  }
}

TEST(RifeStreamProbes, SourceColourChains) {
  struct Case {
    std::string path;
    std::string_view chain;
    bool hdr_line;
  };
  // BT.2020 alone does not mean tone mapping: the clip with the bt2020-10 transfer is only
  // converted. Tone mapping depends on the transfer, smpte2084 or arib-std-b67, and clips with
  // missing tags take the scaling chain.
  const std::vector<Case> cases = {
      {clips().bt709, ip::RIFE_CONVERSION_CHAIN, false},  {clips().bt2020, ip::RIFE_CONVERSION_CHAIN, false},
      {clips().untagged, ip::RIFE_SCALING_CHAIN, false},  {clips().full_range, ip::RIFE_SCALING_CHAIN, false},
      {clips().pq, ip::RIFE_TONEMAP_CHAIN, true},         {clips().hlg, ip::RIFE_TONEMAP_CHAIN, true},
  };
  for (const Case& c : cases) {
    std::string chain;
    // The chain and the printed line are collected from the same call, so an HDR notice for an SDR
    // clip would be noticed too.
    const auto out = tvl::test::capture_output([&] { chain = ip::rife_source_color_filter(c.path); });
    EXPECT_EQ(chain, c.chain) << c.path;
    if (c.hdr_line) {
      const std::string transfer = c.path == clips().pq ? "smpte2084" : "arib-std-b67";
      EXPECT_EQ(out.out, "[RIFE] 检测到 HDR (" + transfer + ")，统一 tone-map 到 BT.709。\n");
    } else {
      EXPECT_EQ(out.out, "");
    }
  }
  EXPECT_EQ(ip::RIFE_TONEMAP_CHAIN,
            "zscale=t=linear:npl=100,format=gbrpf32le,tonemap=hable:desat=0,zscale=p=bt709:t=bt709:m=bt709:r=limited,"
            "format=yuv420p,setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709");
  // Each unknown spelling of one of the four tags picks the scaling chain.
  for (const char* unknown : {"", "unknown", "unspecified", "reserved"}) {
    for (int field = 0; field < 4; ++field) {
      // Built afresh in each round, so exactly one tag is unknown at a time. Four spellings times
      // four fields give 16 combinations, and each one alone must be enough to select the scaling
      // chain.
      ip::ColorRecord color{"yuv420p", "tv", "bt709", "bt709", "bt709"};
      std::string* target[] = {&color.range, &color.space, &color.transfer, &color.primaries};
      *target[field] = unknown;
      EXPECT_EQ(ip::rife_color_chain_for(color), ip::RIFE_SCALING_CHAIN) << field << unknown;
    }
  }
  // An HDR transfer wins over unknown other tags.
  EXPECT_EQ(ip::rife_color_chain_for({"", "", "", "smpte2084", ""}), ip::RIFE_TONEMAP_CHAIN);
}

TEST(RifeStreamProbes, Bt709Contract) {
  // On success the record that was read is returned, so a caller can use it without probing again.
  const ip::ColorRecord good = ip::assert_bt709_color_contract(clips().bt709);
  EXPECT_EQ(good, (ip::ColorRecord{"yuv420p", "tv", "bt709", "bt709", "bt709"}));
  // Only deviating fields are listed: the untagged clip has the right pix_fmt and so omits it, and
  // the PQ clip omits range as well. An absent tag is shown as "unknown".
  EXPECT_EQ(error_of([] { ip::assert_bt709_color_contract(clips().full_range); }),
            "RIFE 输出色彩契约异常: pix_fmt=yuvj420p, range=pc, space=unknown, transfer=unknown, primaries=unknown");
  // The second argument replaces the default label at the start of the message.
  EXPECT_EQ(error_of([] { ip::assert_bt709_color_contract(clips().untagged, "RIFE 拼接视频"); }),
            "RIFE 拼接视频色彩契约异常: range=unknown, space=unknown, transfer=unknown, primaries=unknown");
  EXPECT_EQ(error_of([] { ip::assert_bt709_color_contract(clips().pq); }),
            "RIFE 输出色彩契约异常: space=bt2020nc, transfer=smpte2084, primaries=bt2020");
  EXPECT_EQ(error_of([] { ip::assert_bt709_color_contract(clips().audio); }), "无法读取 RIFE 色彩信息: 缺少视频流");
  // Values are lower-cased; a missing value reads as empty.
  EXPECT_EQ(ip::color_record_of(tvl::pyjson::loads(R"({"pix_fmt": "YUV420P", "color_range": null})")),
            (ip::ColorRecord{"yuv420p", "", "", "", ""}));
}

TEST(RifeStreamProbes, NumberedImageSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::int64_t expected;
    std::string extension;
    bool result;
  };
  // The set must match exactly: a gap, an extra number or another image with the extension fails.
  // Names 1 to 10 without padding fail, and in plain text order 10.png would come before 2.png.
  // 1.png and 01.png share one value, so two files do not make two frames. The requested extension
  // may have a dot and capitals, but a file named .PNG is not seen: it passes with 0 expected and
  // fails with 1.
  const std::vector<Case> cases = {
      {"complete", {"00000001.png", "00000002.png", "00000003.png"}, 3, "png", true},
      {"one missing", {"00000001.png", "00000003.png"}, 3, "png", false},
      {"one extra", {"00000001.png", "00000002.png", "00000003.png", "00000004.png"}, 3, "png", false},
      {"a cover image", {"00000001.png", "00000002.png", "00000003.png", "cover.png"}, 3, "png", false},
      {"hidden image", {"00000001.png", ".00000002.png"}, 2, "png", false},
      {"unpadded names", {"1.png", "2.png", "3.png", "4.png", "5.png", "6.png", "7.png", "8.png", "9.png", "10.png"},
       10, "png", false},
      {"duplicate value", {"1.png", "01.png"}, 2, "png", false},
      {"capital extension unseen", {"00000001.PNG"}, 0, "png", true},
      {"capital extension with a count", {"00000001.PNG"}, 1, "png", false},
      {"extension given as .PNG", {"00000001.png", "00000002.png"}, 2, ".PNG", true},
      {"empty extension", {"00000001.png"}, 1, "", false},
      {"other files ignored", {"00000001.png", "notes.txt"}, 1, "png", true},
      {"zero expected, empty folder", {}, 0, "png", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The content is a single letter and no valid image, so the accepted cases show that names
    // alone decide. A new folder per case keeps earlier files out of the count.
    for (const std::string& f : c.files) std::ofstream(dir.file(f)) << "x";
    EXPECT_EQ(ip::numbered_image_contract(dir.path(), c.expected, c.extension), c.result) << c.name;
  }
  // A folder that does not exist behaves like an empty one: it satisfies a count of 0 and fails
  // for 1, without throwing.
  EXPECT_TRUE(ip::numbered_image_contract("/nonexistent/frames", 0));
  EXPECT_FALSE(ip::numbered_image_contract("/nonexistent/frames", 1));
}
