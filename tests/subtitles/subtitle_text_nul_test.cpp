// A subtitle text holding a NUL, through the real executable: the export
// and both merges draw every subtitle, the ones after that text included.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "runtime/tool_paths.hpp"
#include "support/backend_runner.hpp"
#include "support/media.hpp"

namespace {

using tvl::Json;

constexpr int kWidth = 160;
constexpr int kHeight = 120;

// Bright pixels (white text on the black picture) in the lower half.
int bright_pixels_below_the_middle(const std::string& grey) {
  int n = 0;
  for (std::size_t i = static_cast<std::size_t>(kWidth) * (kHeight / 2); i < grey.size(); ++i) {
    if (static_cast<unsigned char>(grey[i]) > 160) ++n;
  }
  return n;
}

class SubtitleTextNul : public ::testing::Test {
 protected:
  tvl::test::TempDir dir{"tvl_subtitle_nul_"};
  std::string video = dir.file("black.mp4");
  std::string dub = dir.file("dub.wav");
  std::string ref = dir.file("cues.json");

  // 0.5 s subtitles at 0.2, 1.0 and 1.8 s; the first text holds a NUL.
  static constexpr double kStarts[] = {0.2, 1.0, 1.8};

  void SetUp() override {
    const auto made = tvl::proc::run({tvl::runtime::ffmpeg_exe(), "-v", "error", "-f", "lavfi", "-i",
                                      "color=c=black:size=160x120:rate=30:duration=2.6", "-f", "lavfi", "-i",
                                      "sine=frequency=300:sample_rate=44100:duration=2.6", "-c:v", "libx264",
                                      "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    tvl::test::make_sine_wav(dub, 0.4, 44100, 2, 440);
    const std::vector<std::string> texts = {std::string("HH\0HH", 5), "HHHH", "HHHH"};
    Json cues = Json::array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      cues.push_back({{"start", kStarts[i]}, {"end", kStarts[i] + 0.5}, {"path", dub}, {"text", texts[i]}});
    }
    tvl::fs::write_file_atomic(ref, tvl::pyjson::dumps(cues));
  }

  Json run(const std::vector<std::string>& args) {
    tvl::test::BackendRequest req;
    req.args = {"--json", "--input", video, "--ref", ref};
    req.args.insert(req.args.end(), args.begin(), args.end());
    req.env = {{"TVL_RUNTIME_DIR", dir.file("runtime")}};
    const auto raw = tvl::test::run_backend(req);
    const Json result = tvl::test::envelope_result(raw.out);
    EXPECT_TRUE(result.is_object() && result.value("success", false)) << raw.out << raw.err;
    return result;
  }
};

TEST_F(SubtitleTextNul, EverySubtitleIsDrawnByTheExportAndBothMerges) {
  const std::string style = R"({"enabled": true, "fontSize": 200, "outlineWidth": 0})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"export", {"--action", "export_subtitle_video", "--subtitle_style", style}},
      {"simple merge", {"--action", "merge", "--subtitle_style", style}},
      {"exact merge", {"--action", "merge", "--strategy", "freeze_frame", "--subtitle_style", style}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(std::string(c.name) == "export" ? "export.mp4" : "merge.mp4");
    tvl::fs::remove_file(out);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output", out});
    const Json result = run(args);
    if (result.contains("subtitle_count")) EXPECT_EQ(result["subtitle_count"], 3);
    // The dubs fit their cues, so every merge keeps the cue times.
    for (double start : kStarts) {
      EXPECT_GT(bright_pixels_below_the_middle(tvl::test::grey_frame(out, start + 0.25)), 40) << "at " << start;
    }
    EXPECT_EQ(bright_pixels_below_the_middle(tvl::test::grey_frame(out, 0.05)), 0);
  }
}

}  // namespace
