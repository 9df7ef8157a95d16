/*
 * Verifies how the size of the subtitle canvas is found: the width and height of the video stream,
 * exchanged when the rotation is a quarter turn. Most cases feed hand-written ffprobe reports to
 * `display_canvas_from_report`, which throws on a report it cannot use. The last test runs
 * `probe_display_dimensions` on real files, where the same faults turn into a printed warning and
 * the default canvas.
 */
#include "subtitles/display_canvas.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/render_constants.hpp"
#include "platform/process.hpp"
#include "runtime/tool_paths.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"

namespace {

using tvl::Json;
using namespace tvl::subtitles;

// `extra` is pasted before the closing brace, so it must be empty or begin with a comma.
Json video_stream(const std::string& extra = "") {
  return tvl::pyjson::loads(R"({"codec_type": "video", "width": 1920, "height": 1080)" + extra + "}");
}

Json report_of(const Json& stream) {
  Json report = Json::object();
  report["streams"] = Json::array({stream});
  return report;
}

TEST(DisplayCanvas, RotationFromReports) {
  struct Case {
    std::string extra;
    bool exchanged;
  };
  // The rows fix the order of precedence. Later side data overrides earlier (90 then 180 gives no
  // exchange), but an entry without a rotation leaves the former value. A zero or unreadable
  // rotation falls through to the "rotate" tag. Fractions are cut, not rounded: 90.7 counts as 90,
  // while 89.9 becomes 89 and exchanges nothing.
  const std::vector<Case> cases = {
      {"", false},
      {R"(, "side_data_list": [{"rotation": -90}])", true},
      {R"(, "side_data_list": [{"rotation": 90}])", true},
      {R"(, "side_data_list": [{"rotation": 270}])", true},
      {R"(, "side_data_list": [{"rotation": -270}])", true},
      {R"(, "side_data_list": [{"rotation": 180}])", false},
      {R"(, "side_data_list": [{"rotation": 0}])", false},
      {R"(, "side_data_list": [{"rotation": 360}])", false},
      {R"(, "side_data_list": [{"rotation": 90.7}])", true},
      {R"(, "side_data_list": [{"rotation": 89.9}])", false},
      {R"(, "side_data_list": [{"rotation": "-90"}])", true},
      {R"(, "side_data_list": [{"rotation": 0}], "tags": {"rotate": "90"})", true},
      {R"(, "side_data_list": [{"rotation": 90}, {"rotation": 180}])", false},
      {R"(, "side_data_list": [{"rotation": 90}, {"side_data_type": "x"}])", true},
      {R"(, "side_data_list": [{"rotation": "sideways"}], "tags": {"rotate": "270"})", true},
      {R"(, "tags": {"rotate": "sideways"})", false},
      {R"(, "side_data_list": null, "tags": null)", false},
      {R"(, "side_data_list": [], "tags": {})", false},
  };
  for (const Case& c : cases) {
    const Canvas got = display_canvas_from_report(report_of(video_stream(c.extra)));
    // The parentheses keep the macro from splitting the braced values at their commas.
    EXPECT_EQ(got, (c.exchanged ? Canvas{1080, 1920} : Canvas{1920, 1080})) << c.extra;
  }
}

TEST(DisplayCanvas, StreamChoiceAndReportFaults) {
  // The audio stream comes first and must be passed over. Sizes may be numeric strings or floats
  // with a whole value.
  const Json audio_first = tvl::pyjson::loads(
      R"({"streams": [{"codec_type": "audio"}, {"codec_type": "video", "width": "640", "height": 360.0}]})");
  EXPECT_EQ(display_canvas_from_report(audio_first), (Canvas{640, 360}));
  struct Case {
    const char* report;
    const char* message;
  };
  // No video stream gives an empty message, while a missing key gives its quoted name. The stream
  // without "codec_type" fails even though it might not be video, since the search reads that key
  // on the way.
  const Case faults[] = {
      {R"({"streams": [{"codec_type": "audio"}]})", ""},
      {R"({"streams": []})", ""},
      {R"({"format": {}})", "'streams'"},
      {R"({"streams": [{"width": 10}]})", "'codec_type'"},
      {R"({"streams": [{"codec_type": "video", "height": 10}]})", "'width'"},
      {R"({"streams": [{"codec_type": "video", "width": "wide", "height": 10}]})",
       "invalid literal for int() with base 10: 'wide'"},
  };
  for (const Case& c : faults) {
    try {
      display_canvas_from_report(tvl::pyjson::loads(c.report));
      ADD_FAILURE() << "no error for " << c.report;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message) << c.report;
    }
  }
}

TEST(DisplayCanvas, ProbesRealFiles) {
  tvl::test::TempDir dir;
  const std::string plain = dir.file("plain.mp4");
  const std::string rotated = dir.file("rotated.mp4");
  tvl::test::make_test_video(plain, 0.3, 10, 160, 90, false);
  // Copies the stream and adds only the rotation, so the coded size stays 160x90 and any exchange
  // must come from the metadata.
  const auto remux = tvl::proc::run({tvl::runtime::ffmpeg_exe(), "-v", "error", "-y", "-i", plain, "-c", "copy",
                                     "-metadata:s:v:0", "rotate=90", rotated});
  ASSERT_EQ(remux.exit_code, 0) << remux.stderr_text;

  Canvas got;
  auto out = tvl::test::capture_output([&] { got = probe_display_dimensions(plain); });
  EXPECT_EQ(got, (Canvas{160, 90}));
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(probe_display_dimensions(rotated), (Canvas{90, 160}));

  const std::string audio = dir.file("tone.wav");
  tvl::test::make_sine_wav(audio, 0.2);
  // `got` still holds 160x90 from the first probe, so equality with the default below shows that
  // it was assigned anew.
  out = tvl::test::capture_output([&] { got = probe_display_dimensions(audio); });
  EXPECT_EQ(got, Canvas{});
  // The parentheses are empty because a report without a video stream raises an error with an
  // empty message. A missing file, below, fails earlier, in ffprobe itself, and brings its own
  // text.
  EXPECT_EQ(out.out, "[Subtitles] Warning: probe failed (), assuming 1920x1080\n");

  out = tvl::test::capture_output([&] { got = probe_display_dimensions(dir.file("missing.mp4")); });
  EXPECT_EQ(got, Canvas{});
  EXPECT_EQ(out.out,
            "[Subtitles] Warning: probe failed (ffprobe error (see stderr output for detail)), assuming 1920x1080\n");
}

}  // namespace
