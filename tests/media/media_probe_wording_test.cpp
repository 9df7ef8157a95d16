// Each reader of a media file's probe report words its failures its own way:
// the source video's duration, the simple merge's source length, the
// subtitle canvas, a cue's duration and the video analysis. One table per
// kind of failure: a stand-in ffprobe printing a chosen report, and the real
// ffprobe on a file it refuses and on files without the stream asked for.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_probe.hpp"
#include "media/time_stretch.hpp"
#include "media/video_analysis.hpp"
#include "merge/simple_mix.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/pyjson.hpp"
#include "subtitles/display_canvas.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"

namespace {

// The answer of one reader: its value, or the class and text of its error.
std::string outcome(const std::function<std::string()>& read) {
  try {
    // A value and an error come back as the same kind of string, so one table can hold both.
    return read();
  } catch (const std::exception& e) {
    // The class name leads the text because two readers can share a message and still differ in
    // class: on the report "{" one answers "ValueError: Expecting property name..." and another
    // "JsonDecodeError: Expecting property name...".
    return tvl::error_class_name(e) + ": " + e.what();
  }
}

// Turns one reader's own result type into a plain string, so that numbers, sizes, log lines and
// errors can be compared in the same loop.
struct Reader {
  const char* name;
  std::function<std::string(const std::string& path)> answer;
};

// The order of this list is a contract: the tests match the entry at index i with expected[i] of
// each row. A reader that is added, removed or moved needs the same change in every row, and a row
// that is too short would be read past its end.
const std::vector<Reader>& readers() {
  // Built on the first call and then kept, so the loops below can call readers() on each pass
  // without building the functions again.
  static const std::vector<Reader> all = {
      {"source video",
       [](const std::string& p) {
         // The inner function holds p by reference, which is sound because outcome calls it before
         // this function returns.
         return outcome([&] { return tvl::num::py_float_repr(tvl::media::probe_source_video_duration(p)); });
       }},
      {"merge source",
       [](const std::string& p) {
         return outcome([&] { return tvl::num::py_float_repr(tvl::merge::source_duration(p)); });
       }},
      {"canvas",
       [](const std::string& p) {
         // This reader hands its failure back as data, so it does not go through outcome; an
         // exception thrown here would leave answer and fail the whole test.
         const tvl::subtitles::CanvasProbe probe = tvl::subtitles::probe_display_canvas(p);
         // The failure text may be empty: a report without a video stream gives "failed: " and
         // nothing more, while a video stream without a width gives "failed: 'width'".
         if (!probe.canvas) return "failed: " + probe.failure;
         return std::to_string(probe.canvas->width) + "x" + std::to_string(probe.canvas->height);
       }},
      {"cue duration",
       [](const std::string& p) {
         // The log lines are collected here and become part of the answer, so the table checks the
         // message as well as the missing value.
         tvl::media::LogLines lines;
         const std::optional<double> d = tvl::media::get_audio_duration(p, &lines);
         std::string shown = d ? tvl::num::py_float_repr(*d) : "none";
         // One refused probe reads "none | Error probing audio: ..."; a second logged line would
         // add another " | " part and break the comparison.
         for (const std::string& line : lines) shown += " | " + line;
         return shown;
       }},
      {"analysis", [](const std::string& p) { return tvl::pyjson::dumps(tvl::media::analyze_video(p)); }},
  };
  return all;
}

struct Case {
  const char* what;
  std::string report;  // what the stand-in prints
  int status;          // and its exit status
  // Must hold as many entries as readers() has, since the loop indexes it without a check of its
  // own.
  std::vector<std::string> expected;  // one answer per reader, in order
};

// The stand-in's reports and what each reader answers on them; `exe` is
// the stand-in ffprobe, `media` the file asked about.
std::vector<Case> stand_in_cases(const std::string& exe, const std::string& media) {
  // The analysis quotes the whole command as Python prints a list, so these options must match the
  // ones it passes, in the same order. The media path is put between the quotes as it is.
  const std::string args = "'-v', 'quiet', '-print_format', 'json', '-show_format', '-show_streams', '" + media + "'";
  // The rows show where the readers part ways. With only a "data" stream and a container duration
  // of "2.5", both source readers answer 2.5, the canvas fails with empty words, the cue duration
  // falls back to the container's 2.5, and the analysis succeeds with sizes of 0 and null codecs.
  // When "streams" is an object instead of a list, the two source readers still answer 2.5 and the
  // other three refuse.
  return {
      {"refused",
       "{}",
       1,
       {"FfprobeError: ffprobe error (see stderr output for detail)",
        "RuntimeError: ffprobe error (see stderr output for detail)",
        "failed: ffprobe error (see stderr output for detail)",
        "none | Error probing audio: ffprobe error (see stderr output for detail)",
        R"({"success": false, "error": "Command '[')" + exe + "', " + args + R"(]' returned non-zero exit status 1."})"}},
      {"not UTF-8",
       "\xff{}",
       0,
       {"ValueError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
        "ValueError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
        "failed: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
        "none | Error probing audio: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
        R"({"success": false, "error": "'utf-8' codec can't decode the ffprobe output"})"}},
      {"not JSON",
       "{",
       0,
       {"ValueError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
        "JsonDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
        "failed: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
        "none | Error probing audio: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
        R"j({"success": false, "error": "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"})j"}},
      {"a list for a report",
       "[1]",
       0,
       {"RuntimeError: 无法读取源视频时长", "RuntimeError: 'list' object is not subscriptable",
        "failed: list indices must be integers or slices, not str",
        "none | Error probing audio: list indices must be integers or slices, not str",
        R"j({"success": false, "error": "probe entry is not an object (reading 'streams')"})j"}},
      {"streams not a list",
       R"({"streams": {"codec_type": "video"}, "format": {"duration": "2.5"}})",
       0,
       {"2.5", "2.5", "failed: 'streams' is not a list", "none | Error probing audio: 'streams' is not a list",
        R"({"success": false, "error": "'streams' is not a list"})"}},
      {"a stream that is no object",
       R"({"streams": [7], "format": {"duration": "2.5"}})",
       0,
       {"2.5", "2.5", "failed: 'int' object is not subscriptable",
        "none | Error probing audio: value indices must be integers or slices, not str",
        R"j({"success": false, "error": "probe entry is not an object (reading 'codec_type')"})j"}},
      {"without the stream asked for",
       R"({"streams": [{"codec_type": "data"}], "format": {"duration": "2.5"}})",
       0,
       {"2.5", "2.5", "failed: ", "2.5",
        R"({"success": true, "info": {"duration": 2.5, "width": 0, "height": 0, "video_codec": null, "audio_codec": null}})"}},
      {"numbers that are none",
       R"({"streams": [{"codec_type": "video", "width": "w", "height": 2, "duration": [1], "codec_name": "h264"},)"
       R"( {"codec_type": "audio", "duration": {}, "codec_name": "aac"}], "format": {"duration": "x"}})",
       0,
       {"ValueError: could not convert string to float: x",
        "ValueError: could not convert string to float: 'x'",
        "failed: invalid literal for int() with base 10: 'w'",
        "none | Error probing audio: float() argument must be a string or a real number",
        R"({"success": false, "error": "could not convert string to float: 'x'"})"}},
      {"numbers of the wrong kind",
       R"({"streams": [{"codec_type": "video", "width": 1.5e300, "height": 2, "codec_name": "h264"}],)"
       R"( "format": {"duration": null}})",
       0,
       {"RuntimeError: 无法读取源视频时长", "ValueError: float() argument must be a string or a real number, not 'NoneType'",
        "failed: integer out of range: 1.5e+300",
        "none | Error probing audio: float() argument must be a string or a real number",
        R"({"success": false, "error": "float() argument must be a string or a real number"})"}},
      {"a missing key",
       R"({"streams": [{"codec_type": "video", "height": 2}, {"codec_type": "audio"}], "format": {}})",
       0,
       {"RuntimeError: 无法读取源视频时长", "RuntimeError: 'duration'", "failed: 'width'",
        "none | Error probing audio: 'duration'", R"({"success": false, "error": "'width'"})"}},
  };
}

TEST(ProbeWording, EachReaderWordsTheReportItsWay) {
  tvl::test::TempDir dir;
  // The script finds "report" and "status" next to itself and reads them afresh at each launch, so
  // one executable serves all the cases. It also writes "probe trouble" to its error output each
  // time; no expected answer holds those words, so a reader that mixed them into its message would
  // fail.
  const std::string exe = tvl::test::write_fake_tool(dir.path(), "ffprobe",
                                                     "d=\"$(dirname \"$0\")\"\n"
                                                     "cat \"$d/report\"\n"
                                                     "echo 'probe trouble' >&2\n"
                                                     "exit \"$(cat \"$d/status\")\"");
  const std::string media = dir.file("m.mp4");
  std::ofstream(media) << "m";
  const tvl::test::ToolSwap swap("ffmpeg", exe);
  for (const Case& c : stand_in_cases(exe, media)) {
    std::ofstream(dir.file("report"), std::ios::binary | std::ios::trunc) << c.report;
    std::ofstream(dir.file("status"), std::ios::trunc) << c.status;
    for (std::size_t i = 0; i < readers().size(); ++i) {
      // The row and the reader are named on failure, since the two loops share this one check.
      EXPECT_EQ(readers()[i].answer(media), c.expected[i]) << c.what << " / " << readers()[i].name;
    }
  }
}

// The real ffprobe: a file it refuses, an audio file (no video stream) and a
// video without sound (no audio stream).
TEST(ProbeWording, TheRealProbeOnFilesWithoutWhatIsAsked) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir;
  const std::string junk = dir.file("junk.mp4");
  std::ofstream(junk) << "this is no media file\n";
  const std::string sound = dir.file("sound.wav");
  tvl::test::make_sine_wav(sound, 0.5, 8000, 1);
  const std::string silent = dir.file("silent.mp4");
  // The 64 and 48 come back as the canvas "64x48", and the last argument leaves the sound out, so
  // audio_codec is null.
  tvl::test::make_test_video(silent, 0.5, 10, 64, 48, false);
  // The executable is set from the same program_path call that builds the expected message, so the
  // quoted command matches wherever ffprobe is installed.
  const tvl::test::ToolSwap swap(tvl::test::program_path("ffmpeg"), tvl::test::program_path("ffprobe"));
  // Shared by four of the readers; the analysis instead names the command and its exit status.
  const std::string refused = "ffprobe error (see stderr output for detail)";
  struct RealCase {
    std::string path;
    std::vector<std::string> expected;
  };
  // The sound file has no video stream, so its canvas fails with empty words while both durations
  // are still read. The silent video has no audio stream, and its cue duration of 0.5 is the
  // container's.
  const RealCase cases[] = {
      {junk,
       {"FfprobeError: " + refused, "RuntimeError: " + refused, "failed: " + refused,
        "none | Error probing audio: " + refused,
        R"({"success": false, "error": "Command '[')" + tvl::test::program_path("ffprobe") +
            "', '-v', 'quiet', '-print_format', 'json', '-show_format', '-show_streams', '" + junk +
            R"(']' returned non-zero exit status 1."})"}},
      {sound,
       {"0.5", "0.5", "failed: ", "0.5",
        R"({"success": true, "info": {"duration": 0.5, "width": 0, "height": 0, "video_codec": null, "audio_codec": "pcm_s16le"}})"}},
      {silent,
       {"0.5", "0.5", "64x48", "0.5",
        R"({"success": true, "info": {"duration": 0.5, "width": 64, "height": 48, "video_codec": "h264", "audio_codec": null}})"}},
  };
  for (const RealCase& c : cases) {
    for (std::size_t i = 0; i < readers().size(); ++i) {
      EXPECT_EQ(readers()[i].answer(c.path), c.expected[i]) << c.path << " / " << readers()[i].name;
    }
  }
}

}  // namespace
