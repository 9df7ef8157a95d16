/*
 * Runs real subtitle exports on a small generated video and checks the result, the printed output
 * and the files left on disk. The fixture makes a source video and a cue file for each test, and
 * its run method calls export_subtitle_video while collecting output and error together. Tests
 * then cover successful exports, refusals before any work, and failures during it, with the source
 * required to stay unchanged. The last test starts the backend executable instead and reads the
 * JSON result from what it prints.
 */
#include "subtitles/subtitle_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_probe.hpp"
#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "runtime/tool_paths.hpp"
#include "support/backend_runner.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {
// The profile these renders run under: the default one.
const tvl::media::RenderSettings kRender;
}  // namespace

namespace {

using tvl::Json;
using namespace tvl::subtitles;

void write_text(const std::string& path, const std::string& text) { tvl::fs::write_file_atomic(path, text); }

// googletest builds a new fixture for each test, so changes to the cue file or folder do not reach
// the next one. The member order matters: source and cues are initialised from dir, which must
// therefore be declared first.
class SubtitleExport : public ::testing::Test {
 protected:
  tvl::test::TempDir dir{"tvl_export_"};
  std::string source = dir.file("source.mp4");
  std::string cues = dir.file("cues.json");

  void SetUp() override {
    // One second at 10 frames per second gives the 10 frames and the "10/1" rate that the first
    // test expects from the probe.
    tvl::test::make_test_video(source, 1.0, 10, 160, 120, true);
    ::chmod(source.c_str(), 0640);
    // The second cue has no end time on purpose; it must still be accepted, and the exports of
    // this file count 2 cues.
    write_text(cues, R"({"segments": [{"text": "one", "start": 0, "end": 0.5}, {"text": "two", "start": 0.5}]})");
  }

  // What the export printed and returned, or its error.
  struct Outcome {
    // Stays null when the export throws, because the assignment is then never reached.
    Json result;
    std::string error;
    std::string out;
  };
  // The error is caught inside the capture, so text printed before a failure is still returned.
  // The style is decoded inside the same lambda, which means an exception from decoding would also
  // end up in error. Absent paths are passed on as nullopt so that the export's own checks see
  // them.
  Outcome run(const std::optional<std::string>& input, const std::optional<std::string>& ref,
              const std::optional<std::string>& output, const std::optional<std::string>& mode = std::nullopt,
              const Json& style = nullptr) {
    Outcome o;
    o.out = tvl::test::capture_output([&] {
              o.error = tvl::test::error_of(
                  [&] { o.result = export_subtitle_video(kRender, input, ref, output, mode, decode_subtitle_style(style)); });
            }).out;
    return o;
  }
};

TEST_F(SubtitleExport, ExportsANewMp4AndLeavesTheSourceAlone) {
  const std::string before = tvl::fs::read_file(source);
  struct stat st_before{};
  ::stat(source.c_str(), &st_before);
  ::symlink(dir.path().c_str(), dir.file("link").c_str());
  // The path goes through a symlink to the temporary folder, into folders that do not exist yet,
  // and ends in an upper-case extension. The export has to create the folders and report the
  // resolved path, without "link" in it.
  const std::string target = dir.file("link/new/folder/out.MP4");
  // The disabled flag does not prevent the burn: the result below still counts 2 burned cues.
  const Json style = tvl::pyjson::loads(R"({"enabled": false, "fontSize": 30})");
  // The mode is trimmed and compared without regard to case, so " Burn " is reported as "burn".
  const Outcome o = run(source, cues, target, " Burn ", style);
  ASSERT_EQ(o.error, "<no error>") << o.out;
  const std::string resolved = dir.file("new/folder/out.MP4");
  EXPECT_EQ(tvl::pyjson::dumps(o.result), R"({"success": true, "output": ")" + resolved +
                                              R"(", "subtitle_mode": "burn", "subtitle_count": 2, "audio_preserved": true})");
  // The output must be alone in its folder, with no working files left beside it.
  EXPECT_EQ(tvl::test::files_in(dir.file("new/folder")), std::vector<std::string>{"out.MP4"});
  EXPECT_EQ(tvl::fs::read_file(source), before);
  // Burning in must keep the frame count and frame rate of the source. The next check pins the
  // actual values, since two equally wrong probes would also compare equal.
  EXPECT_EQ(tvl::media::probe_video_contract(resolved), tvl::media::probe_video_contract(source));
  EXPECT_EQ(tvl::media::probe_video_contract(resolved), (tvl::media::VideoContract{10, "10/1"}));
  EXPECT_NE(o.out.find("[Subtitles] Burned 2 cues into "), std::string::npos) << o.out;
  struct stat st_after{};
  ::stat(source.c_str(), &st_after);
  // Together with the content check, this shows that the source was not rewritten with the same
  // bytes.
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  EXPECT_EQ(style, tvl::pyjson::loads(R"({"enabled": false, "fontSize": 30})"));
}

TEST_F(SubtitleExport, DocumentShapesAndCounts) {
  struct Case {
    std::string doc;
    int count;
  };
  // The cues may be a bare array or sit under "segments"; when that is empty, "items" is used. In
  // the third case the number, the string and the entry with empty text are skipped, which leaves
  // 1.
  const std::vector<Case> cases = {
      {R"([{"text": "a", "start": 0, "end": 0.5}, {"text": "b", "start": 0.5, "end": 1}])", 2},
      {R"({"segments": [{"text": "a", "start": 0, "end": 0.5}, {"text": "b", "start": 0.5, "end": 1}]})", 2},
      {R"({"segments": [], "items": [{"text": "a"}, 5, "x", {"text": ""}]})", 1},
      // Counted although the document drops it for ending before it starts.
      {R"([{"text": "a", "start": 0, "end": 0.5}, {"text": "late", "start": 0.9, "end": 0.2}])", 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_text(cues, cases[i].doc);
    const std::string target = dir.file("out" + std::to_string(i) + ".mp4");
    const Outcome o = run(source, cues, target);
    ASSERT_EQ(o.error, "<no error>") << cases[i].doc;
    EXPECT_EQ(o.result["subtitle_count"], cases[i].count) << cases[i].doc;
  }
}

TEST_F(SubtitleExport, RefusalsHaveTheirMessageAndNoSideEffect) {
  tvl::fs::make_dirs(dir.file("sub"));
  ::symlink(source.c_str(), dir.file("alias.mp4").c_str());
  const std::string blank = dir.file("blank.json");
  write_text(blank, R"([{"text": "  "}, {"text": null}, {"start": 1}])");
  // Writes a cue file and returns its path, so that a case can create its input in its own row.
  auto doc = [&](const std::string& name, const std::string& text) {
    write_text(dir.file(name), text);
    return dir.file(name);
  };
  struct Case {
    std::optional<std::string> input, ref, output, mode;
    std::string message;
  };
  const std::string out = dir.file("made/out.mp4");
  // The source is recognised by the file a path leads to, so a symlink and a path with dots are
  // refused like the plain name. ".mp4" and "..mp4" count as names without an extension. A list
  // with no objects in it gives a different message from objects that have no text, and an empty
  // "segments" with no "items" is reported as a missing array. Reader errors for broken JSON, bad
  // UTF-8 and a bad start time come through with their text unchanged.
  const std::vector<Case> cases = {
      {dir.file("missing.mp4"), cues, out, std::nullopt, "原视频文件不存在。"},
      {dir.file("sub"), cues, out, std::nullopt, "原视频文件不存在。"},
      {std::nullopt, cues, out, std::nullopt, "原视频文件不存在。"},
      {source, dir.file("missing.json"), out, std::nullopt, "字幕数据文件不存在。"},
      {source, std::nullopt, out, std::nullopt, "字幕数据文件不存在。"},
      {source, cues, source, std::nullopt, "字幕导出不能覆盖原视频，请选择新的输出文件。"},
      {source, cues, dir.file("alias.mp4"), std::nullopt, "字幕导出不能覆盖原视频，请选择新的输出文件。"},
      {source, cues, dir.file("sub/../sub/./../source.mp4"), std::nullopt, "字幕导出不能覆盖原视频，请选择新的输出文件。"},
      {source, cues, out, "subtitles", "仅字幕工作流只支持将翻译字幕烧录到原视频。"},
      {source, cues, dir.file("made/out.mp4.tmp"), std::nullopt, "字幕成片仅支持导出 MP4。"},
      {source, cues, dir.file("made/.mp4"), std::nullopt, "字幕成片仅支持导出 MP4。"},
      {source, cues, dir.file("made/..mp4"), std::nullopt, "字幕成片仅支持导出 MP4。"},
      {source, cues, std::nullopt, std::nullopt, "字幕成片仅支持导出 MP4。"},
      {source, doc("seg_empty.json", R"({"segments": []})"), out, std::nullopt, "字幕文件必须包含 segments 数组。"},
      {source, doc("text.json", R"("hello")"), out, std::nullopt, "字幕文件必须包含 segments 数组。"},
      {source, doc("empty.json", "[]"), out, std::nullopt, "没有可导出的字幕。"},
      {source, doc("scalars.json", R"([1, "two", null])"), out, std::nullopt, "没有可导出的字幕。"},
      {source, blank, out, std::nullopt, "字幕内容或时间轴为空。"},
      {source, doc("bad.json", "{"), out, std::nullopt,
       "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {source, doc("latin1.json", "[\xff]"), out, std::nullopt,
       "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
      {source, doc("start.json", R"([{"text": "a", "start": "soon"}])"), out, std::nullopt,
       "could not convert string to float: 'soon'"},
  };
  // Taken after the table is built, because building it writes the cue files; an earlier listing
  // would differ from the later ones.
  const std::vector<std::string> listing = tvl::test::files_in(dir.path());
  const std::string before = tvl::fs::read_file(source);
  for (const Case& c : cases) {
    const Outcome o = run(c.input, c.ref, c.output, c.mode);
    EXPECT_EQ(o.error, c.message) << c.output.value_or("<none>");
    // A refusal comes before the first progress message, so nothing may have been printed.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(tvl::test::files_in(dir.path()), listing) << c.message;
  }
  EXPECT_EQ(tvl::fs::read_file(source), before);
}

TEST_F(SubtitleExport, FailuresAfterTheChecksRemoveTheWorkingFolder) {
  // A target that cannot be replaced: one rename, no retry, the OS error.
  tvl::fs::make_dirs(dir.file("busy.mp4/inner"));
  // A folder with something in it stands at the target path, so moving the finished file there
  // fails after the video has been rendered.
  Outcome o = run(source, cues, dir.file("busy.mp4"));
  EXPECT_EQ(o.error.rfind("[Errno 21] Is a directory: '", 0), 0u) << o.error;
  EXPECT_EQ(o.out.find("busy, retrying"), std::string::npos);
  // The working folder has to be gone although the failure came at the last step.
  EXPECT_FALSE(tvl::test::has_file_with_suffix(dir.path(), "_tvl_subtitle_export_"));
  for (const std::string& name : tvl::test::files_in(dir.path())) EXPECT_NE(name.rfind("_tvl_", 0), 0u) << name;

  // A source without a picture fails the burn-in even though ffmpeg succeeds.
  const std::string audio = dir.file("audio.mp4");
  const auto made = tvl::proc::run({tvl::runtime::ffmpeg_exe(), "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a",
                                    "aac", audio});
  // Without this stop, a failed preparation would show up as a wrong error from the export.
  ASSERT_EQ(made.exit_code, 0);
  o = run(audio, cues, dir.file("out/audio_out.mp4"));
  // The message carries exit code 0: the export does not accept ffmpeg's success code alone as
  // proof of a burned video.
  EXPECT_EQ(o.error.rfind("字幕烧录失败 (exit 0):\n", 0), 0u) << o.error;
  EXPECT_EQ(tvl::test::files_in(dir.file("out")), std::vector<std::string>{});
}

TEST_F(SubtitleExport, TheSourceKeepsItsOwnFileOnSuccessAndFailure) {
  struct Case {
    const char* name;
    std::string target;
    bool succeeds;
  };
  tvl::fs::make_dirs(dir.file("taken.mp4/inner"));
  // One target can be written and the other is a non-empty folder, so the same checks on the
  // source run after a success and after a failure.
  const std::vector<Case> cases = {
      {"exported", dir.file("out/new.mp4"), true},
      {"target is a folder", dir.file("taken.mp4"), false},
  };
  const std::string before = tvl::fs::read_file(source);
  for (const Case& c : cases) {
    const Outcome o = run(source, cues, c.target);
    EXPECT_EQ(o.error == "<no error>", c.succeeds) << c.name << ": " << o.error;
    struct stat src{}, dst{};
    ASSERT_EQ(::stat(source.c_str(), &src), 0);
    // A link count of 1 means that no hard link to the source is left behind, for example from a
    // working folder. The mode must still be the 0640 given in SetUp.
    EXPECT_EQ(src.st_nlink, 1u) << c.name;
    EXPECT_EQ(src.st_mode & 07777, 0640u) << c.name;
    EXPECT_EQ(tvl::fs::read_file(source), before) << c.name;
    if (c.succeeds) {
      ASSERT_EQ(::stat(c.target.c_str(), &dst), 0);
      // Equal inode numbers would mean that the target is a hard link to the source, so that a
      // later write to one would change both.
      EXPECT_NE(dst.st_ino, src.st_ino) << "the target is a file of its own";
      EXPECT_NE(tvl::fs::read_file(c.target), before);
    }
  }
}

// Through the real executable, as the front end calls it.
struct ActionRun {
  Json result;
  std::string out;
};
// Puts the fixed action arguments ahead of the caller's and points the runtime folder into the
// test's own temporary folder. The raw output is returned beside the parsed result so that a
// failed check can show it.
ActionRun run_action(const tvl::test::TempDir& dir, const std::vector<std::string>& args) {
  tvl::test::BackendRequest req;
  req.args = {"--action", "export_subtitle_video", "--json"};
  req.args.insert(req.args.end(), args.begin(), args.end());
  req.env = {{"TVL_RUNTIME_DIR", dir.file("runtime")}};
  const auto raw = tvl::test::run_backend(req);
  return ActionRun{tvl::test::envelope_result(raw.out), raw.out};
}

TEST_F(SubtitleExport, ActionThroughTheExecutable) {
  const std::string target = dir.file("final.mp4");
  ActionRun r = run_action(dir, {"--input", source, "--ref", cues, "--output", target, "--subtitle_style",
                                 R"({"fontSize": 40, "color": "#ffcc00"})"});
  EXPECT_EQ(tvl::pyjson::dumps(r.result), R"({"success": true, "output": ")" + target +
                                              R"(", "subtitle_mode": "burn", "subtitle_count": 2, "audio_preserved": true})")
      << r.out;
  EXPECT_EQ(tvl::media::probe_video_contract(target), tvl::media::probe_video_contract(source));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A style that is valid JSON but not an object is refused here, whereas decode_subtitle_style
  // itself would accept the array and return defaults. Leaving out --input gives the same message
  // as a missing source file.
  const std::vector<Case> cases = {
      {{"--input", source, "--ref", cues, "--output", target, "--subtitle_style", "[1, 2]"}, "字幕样式必须是 JSON 对象。"},
      {{"--input", source, "--ref", cues, "--output", target, "--subtitle_style", "{"},
       "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {{"--ref", cues, "--output", target}, "原视频文件不存在。"},
  };
  for (const Case& c : cases) {
    r = run_action(dir, c.args);
    // Compares the whole object, so a failure must hold exactly these two keys.
    EXPECT_EQ(r.result, (Json{{"success", false}, {"error", c.error}})) << r.out;
  }
  // A 5000-character error is cut to its first 1200 characters.
  const std::string long_ref = dir.file("long.json");
  // The start value is 2000 x followed by 3000 y, so the error text shows which end of it was cut
  // off.
  write_text(long_ref, R"([{"text": "a", "start": ")" + std::string(2000, 'x') + std::string(3000, 'y') + "\"}]");
  r = run_action(dir, {"--input", source, "--ref", long_ref, "--output", target});
  // Stops here if no object came back, since the lookups by key below need one.
  ASSERT_TRUE(r.result.is_object()) << r.out;
  EXPECT_EQ(r.result["success"], false);
  const std::string error = r.result["error"].get<std::string>();
  // The text before the value, with its opening quote, is 36 characters long, which leaves 1200 -
  // 36 = 1164 x. Neither a y nor the closing quote is reached.
  EXPECT_EQ(error, "could not convert string to float: '" + std::string(1200 - 36, 'x'));
}

}  // namespace
