// The media probe's report: its typed readings with the default and a
// caller's own wording, and one real probe of a small generated video.
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "media/media_report.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/pyjson.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"

namespace {

using tvl::Json;
using tvl::media::MediaReport;

std::string outcome(const std::function<std::string()>& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    // Keeping the class in the answer shows that a caller's wording replaces only the text: a
    // missing width is a RuntimeError in both columns of the table below.
    return tvl::error_class_name(e) + ": " + e.what();
  }
}

// A reader whose words are its own: every refusal names what it read.
tvl::pyjson::Wording own_words() {
  // There is no entry here for a "streams" that is not a list, which is why that row expects the
  // same words in both columns.
  tvl::pyjson::Wording words;
  words.not_object = [](const Json&, std::string_view key) { return "no object for " + std::string(key); };
  words.missing_key = [](std::string_view key) { return "no " + std::string(key); };
  // The value is written as JSON, so a text keeps its double quotes: the duration N/A reads no
  // seconds in "N/A", and a list reads no seconds in [2].
  words.not_float = [](const Json& v) { return "no seconds in " + tvl::pyjson::dumps(v); };
  words.not_int = [](const Json& v) { return "no whole number in " + tvl::pyjson::dumps(v); };
  return words;
}

TEST(MediaReport, Readings) {
  using Question = std::function<std::string(const MediaReport&)>;
  // An absent stream is a null pointer and not an error, so each question tests the pointer before
  // it reads from it and answers in words of its own.
  const Question audio_seconds = [](const MediaReport& r) {
    // The search passes over streams of other kinds, but each one it looks at must be an object
    // with a codec_type; the rows with {"width": 1} and with the bare text "video" are refused for
    // that.
    const Json* audio = r.first_stream("audio");
    return audio ? tvl::num::py_float_repr(r.seconds(*audio, "duration")) : std::string("no audio");
  };
  // A whole number is read as Python's int() reads it: "320" gives 320, 320.9 is cut to 320 and
  // true gives 1. NaN is refused, and so is 18446744073709551615, which does not fit a signed
  // 64-bit integer.
  const Question video_width = [](const MediaReport& r) {
    const Json* video = r.first_stream("video");
    return video ? std::to_string(r.whole(*video, "width")) : std::string("no video");
  };
  // Here the container is asked, so a report without "format" is refused even if its list of
  // streams is in order. Spaces around the number are accepted: " 2.25 " reads as 2.25.
  const Question container_seconds = [](const MediaReport& r) {
    return tvl::num::py_float_repr(r.seconds(r.format(), "duration"));
  };
  struct Case {
    const char* report;
    Question question;
    std::string python_words;
    std::string own_words;
  };
  // Both columns agree where the reading succeeds or the stream is absent; they differ where a
  // refusal goes through one of the replaced wordings.
  const Case cases[] = {
      {R"({"streams": [{"codec_type": "video", "width": 320}, {"codec_type": "audio", "duration": "1.5"}]})",
       audio_seconds, "1.5", "1.5"},
      {R"({"streams": [{"codec_type": "video", "width": "320"}]})", video_width, "320", "320"},
      {R"({"streams": [{"codec_type": "video", "width": 320.9}]})", video_width, "320", "320"},
      {R"({"streams": [{"codec_type": "video", "width": true}]})", video_width, "1", "1"},
      {R"({"streams": [{"codec_type": "subtitle"}]})", video_width, "no video", "no video"},
      {R"({"format": {"duration": " 2.25 "}})", container_seconds, "2.25", "2.25"},
      {R"({"format": {"duration": "N/A"}})", container_seconds, "ValueError: could not convert string to float: 'N/A'",
       R"(ValueError: no seconds in "N/A")"},
      {R"({"format": {"duration": [2]}})", container_seconds,
       "ValueError: float() argument must be a string or a real number, not 'list'", "ValueError: no seconds in [2]"},
      {R"({"streams": [{"codec_type": "video", "width": "wide"}]})", video_width,
       "ValueError: invalid literal for int() with base 10: 'wide'", R"(ValueError: no whole number in "wide")"},
      {R"({"streams": [{"codec_type": "video", "width": NaN}]})", video_width,
       "ValueError: cannot convert float NaN to integer", "ValueError: no whole number in NaN"},
      {R"({"streams": [{"codec_type": "video", "width": 18446744073709551615}]})", video_width,
       "ValueError: integer out of range: 18446744073709551615",
       "ValueError: no whole number in 18446744073709551615"},
      {R"({"streams": [{"codec_type": "video"}]})", video_width, "RuntimeError: 'width'", "RuntimeError: no width"},
      {R"({"streams": [{"width": 1}]})", video_width, "RuntimeError: 'codec_type'", "RuntimeError: no codec_type"},
      {R"({"streams": ["video"]})", video_width, "RuntimeError: string indices must be integers, not 'str'",
       "RuntimeError: no object for codec_type"},
      {R"({"streams": {"codec_type": "video"}})", video_width, "RuntimeError: 'streams' is not a list",
       "RuntimeError: 'streams' is not a list"},
      {R"([{"streams": []}])", video_width, "RuntimeError: list indices must be integers or slices, not str",
       "RuntimeError: no object for streams"},
      {R"({"streams": []})", container_seconds, "RuntimeError: 'format'", "RuntimeError: no format"},
  };
  for (const Case& c : cases) {
    // Parsed outside outcome, so a mistake in a row's JSON ends the test instead of passing for an
    // answer. The NaN row relies on the parser taking NaN as Python's does, although standard JSON
    // has no such value.
    const Json document = tvl::pyjson::loads(c.report);
    // An empty wording leaves the default, Python-like messages in place.
    EXPECT_EQ(outcome([&] { return c.question(MediaReport(document, {})); }), c.python_words) << c.report;
    EXPECT_EQ(outcome([&] { return c.question(MediaReport(document, own_words())); }), c.own_words) << c.report;
  }
}

// The report of a generated video with sound, as ffprobe gives it: the first
// stream of each kind, sizes, durations, the codecs.
TEST(MediaReport, ProbesARealFile) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir;
  const std::string video = dir.file("v.mp4");
  tvl::test::make_test_video(video, 1.0, 10, 64, 48, true);
  const tvl::test::ToolSwap swap(tvl::test::program_path("ffmpeg"), tvl::test::program_path("ffprobe"));
  const MediaReport report = tvl::media::probe_media(video);
  const Json* picture = report.first_stream("video");
  const Json* sound = report.first_stream("audio");
  // These two stop the test on a null pointer, because the checks that follow dereference both.
  ASSERT_NE(picture, nullptr);
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(report.whole(*picture, "width"), 64);
  EXPECT_EQ(report.whole(*picture, "height"), 48);
  EXPECT_EQ(report.member(*picture, "codec_name"), Json("h264"));
  EXPECT_EQ(report.member(*sound, "codec_name"), Json("aac"));
  EXPECT_NEAR(report.seconds(*picture, "duration"), 1.0, 0.05);
  // The container spans picture and sound together, so its length gets a wider margin than the
  // picture's own.
  EXPECT_NEAR(report.seconds(report.format(), "duration"), 1.0, 0.1);
  EXPECT_EQ(report.first_stream("subtitle"), nullptr);
}

// The command lines: the usual one and the analysis's quiet one, the path
// through the file door in or only made absolute.
TEST(MediaReport, CommandLines) {
  tvl::test::TempDir dir;
  const std::string exe = tvl::test::write_fake_tool(dir.path(), "ffprobe", "printf '%s\\n' \"$@\" >&2\nexit 3");
  const tvl::test::ToolSwap swap("ffmpeg", exe);
  struct Case {
    bool quiet;
    std::vector<std::string> arguments;
  };
  // The two command lines differ in options and in order, and the comparison is exact. In both,
  // the path comes last, which the refusal below depends on.
  const Case cases[] = {
      {false, {"-show_format", "-show_streams", "-of", "json", dir.file("a.mp4")}},
      {true, {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", dir.file("a.mp4")}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected{exe};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(tvl::media::media_probe_command(dir.file("a.mp4"), c.quiet), expected);
  }
  // A path made only absolute reaches ffprobe as it is (no file there), and
  // ffprobe's refusal is worded as asked.
  tvl::media::ProbeWording absolute;
  // With the check off, a path to a missing file gets as far as the launch, so the refusal comes
  // from the tool and not from the path.
  absolute.checked_path = false;
  // Called with the command and the finished run, and it ends the probe by throwing. argv.back()
  // is the path as ffprobe received it, so the message proves that "rel.mp4" was made absolute
  // first.
  absolute.refused = [](const std::vector<std::string>& argv, const tvl::proc::RunResult& run) {
    throw tvl::RuntimeError(argv.back() + " refused with " + std::to_string(run.exit_code));
  };
  // If the probe did not throw, the answer would be an empty string and the comparison would fail.
  EXPECT_EQ(outcome([&] {
              tvl::media::probe_media("rel.mp4", absolute);
              return std::string();
            }),
            "RuntimeError: " + tvl::paths::abspath("rel.mp4") + " refused with 3");
}

}  // namespace
