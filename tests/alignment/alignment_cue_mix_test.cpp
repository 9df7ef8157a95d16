/*
 * Checks the mixing of cue audio files into one WAV, from the JSON request to the finished file. A
 * request goes through decode_cue_mix_request and then combine_cue_audio, and the local helpers
 * turn the outcome into a string to compare. The mix is tried with real ffmpeg and ffprobe where
 * they are installed, and with small shell scripts where a precise failure is wanted. The action
 * tests enter one level higher, through an options object and a JSON list on disk. Across these
 * paths the tests hold the mix to a fixed order of checks, and a failed run must keep the old
 * output and leave no temporary file.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "alignment/cue_mix.hpp"
#include "main/media_actions.hpp"
#include "media/render_constants.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/test_util.hpp"

namespace al = tvl::alignment;
namespace sfs = std::filesystem;
using tvl::Json;

namespace {


// Runs decoding and mixing as one step, so a caller sees the first fault of either. An exception
// of another type comes back with the prefix "<other> ", so it cannot pass for an expected message
// even when its text is the same. The ValueError handler stands first because handlers are tried
// in order.
std::string error_of(const Json& items, const std::optional<std::string>& output) {
  try {
    al::combine_cue_audio(al::decode_cue_mix_request(items, output));
  } catch (const tvl::ValueError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other> ") + e.what();
  }
  return "<no error>";
}

// Counts temporary files directly inside dir, without descending into subdirectories. Searching
// backwards from position 0 can match only at the start of the name, which makes rfind a prefix
// test. The directory must exist, or the iterator throws.
int leftovers(const std::string& dir) {
  int n = 0;
  for (const auto& e : sfs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("._tvl_cue_audio_", 0) == 0) ++n;
  }
  return n;
}

using tvl::test::ToolSwap;

// The offset is a Json value and not a double, so that tests can also pass true, a string or null.
Json item(const std::string& path, Json offset) { return Json{{"path", path}, {"offset", std::move(offset)}}; }

}  // namespace

TEST(CueMix, FilterGraphAndDelays) {
  EXPECT_EQ(al::cue_mix_filter_graph({{"/a.wav", 0.0}, {"/b.wav", 1.5}}),
            "[0:a]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,adelay=0:all=1[cue_audio_0];"
            "[1:a]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,adelay=1500:all=1[cue_audio_1];"
            "[cue_audio_0][cue_audio_1]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0[combined]");
  EXPECT_EQ(al::cue_mix_filter_graph({{"/a.wav", 0.0}}),
            "[0:a]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,adelay=0:all=1[cue_audio_0];"
            "[cue_audio_0]amix=inputs=1:duration=longest:dropout_transition=0:normalize=0[combined]");
  // Seconds become whole milliseconds, with halves going to the even neighbour: 2.5 gives 2 and
  // 3.5 gives 4. Rounding half up would turn the first into 3, and truncation would turn the
  // second into 3.
  EXPECT_EQ(al::cue_mix_delay_ms(0.0025), 2);
  EXPECT_EQ(al::cue_mix_delay_ms(0.0035), 4);
  EXPECT_EQ(al::cue_mix_delay_ms(604800), 604800000);
  EXPECT_EQ(al::cue_mix_delay_ms(0.0), 0);
}

TEST(CueMix, ValidationInOrder) {
  tvl::test::TempDir dir;
  const std::string wav = dir.file("a.wav");
  const std::string upper = dir.file("B.WAV");
  std::ofstream(wav) << "x";
  std::ofstream(upper) << "x";
  std::ofstream(dir.file("note.txt")) << "x";
  std::ofstream(dir.file(".wav")) << "x";
  // Neither parent directory exists, so a refusal that had already prepared the output folder
  // would show up afterwards.
  const std::string out = dir.file("sub/deeper/mix.wav");
  // One item more than the 64 that the message allows; the empty array in the table covers the
  // other end.
  Json many = Json::array();
  for (int i = 0; i < 65; ++i) many.push_back(item(wav, 0));

  struct Case {
    Json items;
    std::optional<std::string> output;
    std::string message;
  };
  const std::string list = "配音合并清单必须包含 1 到 64 个音频片段";
  // Rows with two faults fix the order. With a missing file in item 1 and an extra key in item 2,
  // item 1 is reported, so an item is checked completely before the next one. An existing file
  // named just ".wav" is refused both as input and as output, because that name has no extension.
  // B.WAV reaches the overwrite check as input and output alike, so the suffix is accepted in
  // upper case. In the last row "sub" does not exist, so the ".." has to be resolved in the path
  // itself.
  const Case cases[] = {
      {Json::array(), out, list},
      {many, out, list},
      {Json::object({{"path", wav}, {"offset", 0}}), out, list},
      {"text", out, list},
      {Json::array({item(wav, 0)}), dir.file("mix.mp3"), "配音合并输出必须是 WAV 文件"},
      {Json::array({item(wav, 0)}), std::nullopt, "配音合并输出必须是 WAV 文件"},
      {Json::array({item(wav, 0)}), "", "配音合并输出必须是 WAV 文件"},
      {Json::array({item(wav, 0)}), dir.file(".wav"), "配音合并输出必须是 WAV 文件"},
      {Json::array({item(wav, 0), Json{{"path", wav}, {"offset", 0}, {"gain", 1}}}), out, "第 2 个配音片段格式无效"},
      {Json::array({Json{{"path", wav}}}), out, "第 1 个配音片段格式无效"},
      {Json::array({"a.wav"}), out, "第 1 个配音片段格式无效"},
      {Json::array({item(dir.file("missing.wav"), 0), Json{{"path", wav}, {"offset", 0}, {"x", 1}}}), out,
       "第 1 个配音音频不可用"},
      {Json::array({item(dir.file("note.txt"), 0)}), out, "第 1 个配音音频不可用"},
      {Json::array({item(dir.path(), 0)}), out, "第 1 个配音音频不可用"},
      {Json::array({item("", 0)}), out, "第 1 个配音音频不可用"},
      {Json::array({Json{{"path", 5}, {"offset", 0}}}), out, "第 1 个配音音频不可用"},
      {Json::array({item(dir.file(".wav"), 0)}), out, "第 1 个配音音频不可用"},
      {Json::array({item(wav, true)}), out, "第 1 个配音偏移无效"},
      {Json::array({item(wav, "1.5")}), out, "第 1 个配音偏移无效"},
      {Json::array({item(wav, nullptr)}), out, "第 1 个配音偏移无效"},
      {Json::array({item(wav, -0.001)}), out, "第 1 个配音偏移无效"},
      {Json::array({item(wav, 604800.5)}), out, "第 1 个配音偏移无效"},
      {Json::array({item(wav, std::numeric_limits<double>::infinity())}), out, "第 1 个配音偏移无效"},
      {Json::array({item(wav, 0), item(upper, 1)}), upper, "配音合并输出不能覆盖输入音频"},
      {Json::array({item(wav, 0)}), dir.file("sub/../a.wav"), "配音合并输出不能覆盖输入音频"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.items, c.output), c.message) << c.items.dump();
  }
  // A refused request creates nothing.
  EXPECT_FALSE(sfs::exists(dir.file("sub")));
  EXPECT_EQ(leftovers(dir.path()), 0);

  // The output reached through a symbolic link is the input too.
  ASSERT_EQ(::symlink(wav.c_str(), dir.file("link.wav").c_str()), 0);
  // Comparing path text would miss this one, since link.wav and a.wav differ as strings.
  EXPECT_EQ(error_of(Json::array({item(wav, 0)}), dir.file("link.wav")), "配音合并输出不能覆盖输入音频");
}

TEST(CueMix, RealMix) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir;
  // The two inputs differ in sample rate and channel count, so the mix works only if the filter
  // graph brings them to one format first.
  tvl::test::make_sine_wav(dir.file("a.WAV"), 1.0, 44100, 1);
  tvl::test::make_sine_wav(dir.file("b.wav"), 0.5, 22050, 2, 660);
  const std::string out = dir.file("new/dir/MIX.WAV");
  const double duration = al::combine_cue_audio(
      al::decode_cue_mix_request(Json::array({item(dir.file("a.WAV"), 0), item(dir.file("b.wav"), 1.5)}), out));
  // The second sound starts at 1.5 s and lasts 0.5 s, so the longest input ends at 2.0 s, well
  // after the first one has stopped.
  EXPECT_NEAR(duration, 2.0, 0.01);
  EXPECT_EQ(leftovers(dir.file("new/dir")), 0);
  // 16-bit stereo PCM at 44100 Hz.
  const std::string bytes = tvl::fs::read_file(out);
  // The canonical WAV header takes 44 bytes, so a larger file holds at least some sample data.
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(static_cast<unsigned char>(bytes[22]), 2);                       // channels
  EXPECT_EQ(static_cast<unsigned char>(bytes[34]), 16);                      // bits per sample
  // The rate is stored with its low byte first. 44100 is 0xAC44, so the bytes are 0x44, 0xAC and
  // 0, and three of the field's four bytes are enough.
  EXPECT_EQ(static_cast<unsigned char>(bytes[24]) | (static_cast<unsigned char>(bytes[25]) << 8) |
                (static_cast<unsigned char>(bytes[26]) << 16),
            44100);

  // The same mix again replaces the file; a relative path works from the working directory.
  const std::string saved = sfs::current_path();
  // The working directory belongs to the whole process, so it is put back before later tests
  // resolve relative paths.
  sfs::current_path(dir.path());
  const double again = al::combine_cue_audio(al::decode_cue_mix_request(Json::array({item("b.wav", 0)}), "new/dir/MIX.WAV"));
  sfs::current_path(saved);
  // Half a second instead of two shows that the earlier result was replaced and not mixed in
  // again.
  EXPECT_NEAR(again, 0.5, 0.01);
}

TEST(CueMix, MixFailuresLeaveNothingBehind) {
  tvl::test::TempDir dir;
  // One byte is enough for an input here: the item check accepts it, and the scripts that take the
  // place of ffmpeg do not decode it.
  std::ofstream(dir.file("a.wav")) << "x";
  const std::string out = dir.file("out/mix.wav");
  sfs::create_directories(dir.file("out"));
  std::ofstream(out) << "previous";
  const Json items = Json::array({item(dir.file("a.wav"), 0.25)});
  // Catches every standard exception and returns its bare text, because the messages are what is
  // compared here and not the exception type.
  auto run_error = [&]() -> std::string {
    try {
      al::combine_cue_audio(al::decode_cue_mix_request(items, out));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  };
  // Prints whatever FAKE_PROBE holds when it runs, so one script can report many durations. The
  // variable reaches it through the inherited environment.
  const std::string ffprobe = tvl::test::write_fake_tool(dir.path(), "ffprobe", "printf '%s\\n' \"$FAKE_PROBE\"");

  // 20 lines of error output: the last 8.
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += "echo 'err " + std::to_string(i) + "' >&2\n";
  {
    ToolSwap swap(tvl::test::write_fake_tool(dir.path(), "ffmpeg1", lines + "exit 3"), ffprobe);
    EXPECT_EQ(run_error(), "本地配音合并失败 (FFmpeg 3): err 13\nerr 14\nerr 15\nerr 16\nerr 17\nerr 18\nerr 19\nerr 20");
  }
  {
    ToolSwap swap(tvl::test::write_fake_tool(dir.path(), "ffmpeg2", "exit 1"), ffprobe);
    // With no error output the message still ends in the colon and space, followed by nothing.
    EXPECT_EQ(run_error(), "本地配音合并失败 (FFmpeg 1): ");
  }
  {
    // The script kills its own shell. Death by a signal is reported as the negated signal number,
    // which keeps it apart from an ordinary exit code.
    ToolSwap swap(tvl::test::write_fake_tool(dir.path(), "ffmpeg3", "kill -9 $$"), ffprobe);
    EXPECT_EQ(run_error(), "本地配音合并失败 (FFmpeg -9): ");
  }
  // Success with a file of only a header's size.
  const std::string write_last = "for a in \"$@\"; do last=\"$a\"; done\n";
  {
    // The loop leaves the last argument in $last, which is where the command line names the
    // output, so the script writes to the same place as the real tool. Exit status 0 is not
    // enough: 44 bytes have room for a header and no audio.
    ToolSwap swap(tvl::test::write_fake_tool(dir.path(), "ffmpeg4", write_last + "head -c 44 /dev/zero > \"$last\""),
                  ffprobe);
    EXPECT_EQ(run_error(), "本地配音合并没有生成有效 WAV 文件");
  }
  // A good file whose duration cannot be read.
  {
    ToolSwap swap(tvl::test::write_fake_tool(dir.path(), "ffmpeg5", write_last + "head -c 100 /dev/zero > \"$last\""),
                  ffprobe);
    // These cover text that is no number, zero, a negative value, values that parse but are not
    // finite, and no text at all.
    for (const char* probe : {"N/A", "0", "-1", "inf", "nan", ""}) {
      ::setenv("FAKE_PROBE", probe, 1);
      EXPECT_EQ(run_error(), "无法读取合并后配音时长") << probe;
    }
    ::setenv("FAKE_PROBE", " 1.25 ", 1);
    // Spaces around the number are accepted. The 100 zero bytes are no WAV file, so of the result
    // itself the mix judges the size and leaves the rest to ffprobe.
    EXPECT_EQ(run_error(), "<no error>");
    EXPECT_EQ(tvl::fs::read_file(out), std::string(100, '\0'));
    // Puts the old content back, because the check at the end of the test expects it after the
    // remaining failures.
    std::ofstream(out, std::ios::trunc) << "previous";
  }
  {
    // The printed duration is valid, so it must be the exit status of ffprobe that causes the
    // refusal.
    ToolSwap swap(tvl::test::write_fake_tool(dir.path(), "ffmpeg6", write_last + "head -c 100 /dev/zero > \"$last\""),
                  tvl::test::write_fake_tool(dir.path(), "ffprobe2", "echo 2.0; exit 1"));
    EXPECT_EQ(run_error(), "无法读取合并后配音时长");
  }
  // The inputs reach ffmpeg as absolute paths, the temporary output is owner-only.
  {
    // The script records its arguments, one per line, and the mode of the output beside itself. It
    // never creates that output, so stat succeeds only because the mix has made the file
    // beforehand. Exit 1 then ends the run as a failure, whose text does not matter here.
    ToolSwap swap(tvl::test::write_fake_tool(dir.path(), "ffmpeg7",
                                             "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/mix_args\"\n" + write_last +
                                                 "stat -c %a \"$last\" > \"$(dirname \"$0\")/mode\"; exit 1"),
                  ffprobe);
    run_error();
    const std::string args = tvl::fs::read_file(dir.file("mix_args"));
    EXPECT_NE(args.find("-i\n" + dir.file("a.wav") + "\n"), std::string::npos) << args;
    EXPECT_NE(args.find("adelay=250:all=1"), std::string::npos);
    // The whole start of the command line is fixed. -y is needed because the temporary output
    // already exists when ffmpeg starts.
    EXPECT_EQ(args.rfind("-hide_banner\n-loglevel\nerror\n-y\n-i\n", 0), 0u);
    EXPECT_EQ(tvl::fs::read_file(dir.file("mode")), "600\n");
  }
  ::unsetenv("FAKE_PROBE");
  EXPECT_EQ(tvl::fs::read_file(out), "previous");
  EXPECT_EQ(leftovers(dir.file("out")), 0);
}

TEST(CombineCueAudioAction, ResultsAndErrors) {
  tvl::test::TempDir dir;
  tvl::main::Options options;
  options.action = "combine_cue_audio";
  options.output = dir.file("mix.wav");

  // No list file has been set yet. The failure comes back as a result object; no exception leaves
  // the action.
  Json r = tvl::main::action_combine_cue_audio(options);
  EXPECT_EQ(r, (Json{{"success", false}, {"error", "expected str, bytes or os.PathLike object, not NoneType"}}));

  options.ref = dir.file("missing.json");
  r = tvl::main::action_combine_cue_audio(options);
  EXPECT_EQ(r["error"], "[Errno 2] No such file or directory: '" + dir.file("missing.json") + "'");

  std::ofstream(dir.file("bad.json")) << "[";
  options.ref = dir.file("bad.json");
  r = tvl::main::action_combine_cue_audio(options);
  EXPECT_EQ(r["success"], false);
  // The position is that of the missing value after the bracket: offset 1 counted from zero,
  // column 2 counted from one.
  EXPECT_EQ(r["error"], "Expecting value: line 1 column 2 (char 1)");

  // This list parses, so the error now comes from the checks of the mix and not from reading the
  // file.
  std::ofstream(dir.file("empty.json")) << "[]";
  options.ref = dir.file("empty.json");
  r = tvl::main::action_combine_cue_audio(options);
  EXPECT_EQ(r["error"], "配音合并清单必须包含 1 到 64 个音频片段");
}

TEST(CombineCueAudioAction, SuccessNamesTheNormalisedOutput) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir;
  tvl::main::Options options;
  options.action = "combine_cue_audio";
  tvl::test::make_sine_wav(dir.file("a.wav"), 0.5);
  std::ofstream(dir.file("items.json")) << Json::array({item(dir.file("a.wav"), 0.5)}).dump();
  options.ref = dir.file("items.json");
  options.output = dir.file("x/../mix.wav");
  const Json r = tvl::main::action_combine_cue_audio(options);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["output"], dir.file("mix.wav"));
  EXPECT_NEAR(r["duration"].get<double>(), 1.0, 0.01);
  // The key order is part of the result. Sorted keys would put "duration" first, so the object has
  // to keep insertion order.
  EXPECT_EQ(std::vector<std::string>({"success", "output", "duration"}),
            std::vector<std::string>({r.begin().key(), std::next(r.begin()).key(), std::next(r.begin(), 2).key()}));
}

// The request decodes without looking at any file; the mix then checks the
// list, the output, and each item in turn (shape, audio file, offset, not the
// output), and the first fault it meets is the error, before anything is made.
TEST(CueMix, RequestErrorsComeInTheMixsOwnOrder) {
  tvl::test::TempDir dir;
  tvl::test::make_sine_wav(dir.file("a.wav"), 0.2, 44100, 1);
  const std::string a = dir.file("a.wav");
  const std::string missing = dir.file("gone.wav");
  const std::string out = dir.file("new/mix.wav");
  struct Case {
    Json items;
    std::string output;
    const char* error;
  };
  // Most rows carry a second fault that must stay unreported. The first has a bad list and a bad
  // output, the second a bad output and a malformed item. In the fourth, item 2 has both a missing
  // file and a text offset, and the file is named. In the sixth, item 1 is the output itself and
  // item 2 is malformed, so the overwrite check belongs to each item's turn and does not wait
  // until all items have been read.
  const Case cases[] = {
      {Json::object(), dir.file("new/mix.mp3"), "配音合并清单必须包含 1 到 64 个音频片段"},
      {Json::array({Json::array()}), dir.file("new/mix.mp3"), "配音合并输出必须是 WAV 文件"},
      {Json::array({Json{{"path", a}}, item(missing, -1)}), out, "第 1 个配音片段格式无效"},
      {Json::array({item(a, 0), item(missing, "x"), Json::array()}), out, "第 2 个配音音频不可用"},
      {Json::array({item(a, -1), item(missing, 0)}), out, "第 1 个配音偏移无效"},
      {Json::array({item(a, 0), item(dir.file("a.txt"), 0)}), out, "第 2 个配音音频不可用"},
      {Json::array({item(a, 0), Json::object()}), a, "配音合并输出不能覆盖输入音频"},
      {Json::array({item("", 0)}), out, "第 1 个配音音频不可用"},
  };
  for (const Case& c : cases) {
    al::CueMixRequest request;
    // Decoding is tried alone first, since error_of joins both steps and could not tell which of
    // them threw.
    EXPECT_NO_THROW(request = al::decode_cue_mix_request(c.items, c.output)) << c.items.dump();
    EXPECT_EQ(error_of(c.items, c.output), c.error) << c.items.dump();
    EXPECT_FALSE(sfs::exists(dir.file("new"))) << c.items.dump();  // nothing was made
  }
  // The audio file is looked at when the mix checks it, not when the request is read.
  const al::CueMixRequest early = al::decode_cue_mix_request(Json::array({item(missing, 0)}), dir.file("mix.mp3"));
  EXPECT_EQ(early.absolute_output, dir.file("mix.mp3"));
  ASSERT_EQ(early.items.size(), 1u);
  EXPECT_EQ(early.items[0].absolute_path, missing);
  tvl::test::make_sine_wav(missing, 0.2, 44100, 1);
  // The qualified name picks the helper that takes a callable; the local error_of takes items and
  // an output. The input exists by now, and the .mp3 path that decoding took without complaint is
  // refused by the mix.
  EXPECT_EQ(tvl::test::error_of([&] { al::combine_cue_audio(early); }), "配音合并输出必须是 WAV 文件");
}
