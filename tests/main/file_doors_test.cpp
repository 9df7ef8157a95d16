// Outside files that are not plain files, through the real executable: a
// path holding a NUL, a FIFO without a writer, a device node and a folder
// given as an input, and a FIFO, a device node, a folder or a name ending in
// "/" given as a target. Each is answered at once, with the handling of its
// action: an input the way that action answers a file it cannot read, a
// target refused before any work, and nothing replaced.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/pyjson.hpp"
#include "support/backend_runner.hpp"
#include "support/media.hpp"
#include "support/test_util.hpp"

namespace {

using tvl::Json;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What stands at `path` without following a link: 'p' a FIFO, 'c' a
// character device, 'l' a link, 'd' a folder, 'f' a regular file, '-'
// nothing.
char kind_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return '-';
  if (S_ISFIFO(st.st_mode)) return 'p';
  if (S_ISCHR(st.st_mode)) return 'c';
  if (S_ISLNK(st.st_mode)) return 'l';
  if (S_ISDIR(st.st_mode)) return 'd';
  return S_ISREG(st.st_mode) ? 'f' : '?';
}

class FileDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    tvl::test::make_test_video(video, 1.0, 30, 64, 48, false);
    tvl::test::make_sine_wav(dub, 0.6);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(video_fifo.c_str(), 0600), 0);
    tvl::fs::make_dirs(folder);
    tvl::fs::make_dirs(dir.file("runtime"));
  }

  // A run of the executable in the work folder; a run that hangs ends at
  // the deadline and fails the case.
  struct Run {
    bool timed_out = false;
    Json result;
    std::string out;
  };
  Run run(std::vector<std::string> args) {
    tvl::test::BackendRequest request;
    request.args = std::move(args);
    request.args.insert(request.args.begin() + 2, "--json");
    request.env = {{"TVL_RUNTIME_DIR", dir.file("runtime")}};
    request.cwd = dir.path();
    request.timeout = 30s;
    const tvl::test::BackendResult r = tvl::test::run_backend(request);
    return Run{r.timed_out, tvl::test::envelope_result(r.out), r.out};
  }

  std::string write_json(const std::string& name, const Json& value) {
    const std::string path = dir.file(name);
    tvl::fs::write_file_atomic(path, tvl::pyjson::dumps(value));
    return path;
  }
  std::string cue_list(const std::vector<std::string>& paths) {
    Json list = Json::array();
    double start = 0.0;
    for (const std::string& path : paths) {
      list.push_back(Json{{"path", path}, {"start", start}, {"duration", 0.3}, {"text", "hello"}});
      start += 0.5;
    }
    return write_json("cues_" + std::to_string(++lists_) + ".json", list);
  }

  tvl::test::TempDir dir{"tvl_file_doors_"};
  std::string video = dir.file("v.mp4");
  std::string dub = dir.file("dub.wav");
  std::string fifo = dir.file("pipe.wav");  // no process ever opens it for writing
  std::string video_fifo = dir.file("pipe.mp4");
  std::string folder = dir.file("folder.wav");
  int lists_ = 0;
};

// Inputs: the simple merge leaves a cue it cannot read out with its warning
// line and fails when no cue is left; a source it cannot probe answers
// false, a background track it cannot read is skipped, a ref document that
// cannot be read fails the run. The exact timeline and the cue mix refuse
// such a cue with their own messages.
TEST_F(FileDoors, InputsThatAreNotPlainFilesAreAnsweredAtOnce) {
  const std::string nul_cue = dub + std::string(1, '\0') + ".x";
  const std::string fifo_error = "[Errno 22] Invalid argument: '" + fifo + "'";
  const std::string not_mixed = "[Mixer] Warning: 1 of 2 segments could not be mixed.";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Json result;
    std::vector<std::string> lines;  // log lines (or parts of them) that must be there
    std::vector<std::string> absent = {};
  };
  const std::string out = dir.file("out.mp4");
  const std::vector<Case> cases = {
      {"a cue path holding a NUL, simple merge",
       {"--action", "merge", "--input", video, "--ref", cue_list({nul_cue}), "--output", out},
       Json{{"success", false},
            {"error", "视频合并异常: 所有配音片段都未能混音（共 1 段），第一个失败的是片段 0 (" + dub +
                          "\\x00.x): embedded null byte"}},
       {"Error probing audio: embedded null byte\n",
        "[Mixer] Processing segment 0: " + dub + "\\x00.x (Start: ",
        "[Mixer] Error processing segment " + dub + "\\x00.x: embedded null byte\n"},
       {"dynamically aligned", "Final video saved"}},
      {"a cue path holding a NUL, cue mix",
       {"--action", "combine_cue_audio", "--ref", write_json("nul_items.json", Json::array({Json{{"path", nul_cue}, {"offset", 0}}})),
        "--output", dir.file("mix.wav")},
       Json{{"success", false}, {"error", "第 1 个配音音频不可用"}},
       {}},
      {"a FIFO as a cue, simple merge",
       {"--action", "merge", "--input", video, "--ref", cue_list({dub, fifo}), "--output", out},
       Json{{"success", true}, {"output", out}},
       {"Error probing audio: " + fifo_error + "\n", "[Mixer] Error processing segment " + fifo + ": " + fifo_error + "\n",
        not_mixed}},
      {"a folder as a cue, simple merge",
       {"--action", "merge", "--input", video, "--ref", cue_list({dub, folder}), "--output", out},
       Json{{"success", true}, {"output", out}},
       {"[Mixer] Error processing segment " + folder + ": [Errno 21] Is a directory: '" + folder + "'\n", not_mixed}},
      {"a FIFO as a cue, exact timeline",
       {"--action", "merge", "--strategy", "freeze_frame", "--input", video, "--ref", cue_list({dub, fifo}), "--output",
        out},
       Json{{"success", false}, {"error", "视频合并异常: 高级合并异常: TTS 音频不存在: " + fifo}},
       {}},
      {"a FIFO as the ref document, simple merge",
       {"--action", "merge", "--input", video, "--ref", fifo, "--output", out},
       Json{{"success", false}, {"error", fifo_error}},
       {}},
      {"a FIFO as the source, simple merge",
       {"--action", "merge", "--input", fifo, "--ref", cue_list({dub}), "--output", out},
       Json{{"success", false}, {"error", "视频合并失败，请检查音频片段和视频文件是否完整"}},
       {"Error probing video duration: " + fifo_error + "\n"}},
      {"a FIFO as the background track, simple merge",
       {"--action", "merge", "--input", video, "--ref", cue_list({dub}), "--bgm_path", fifo, "--output", out},
       Json{{"success", true}, {"output", out}},
       {"[Mixer] Warning: BGM mixing failed, skipping: " + fifo_error + "\n"}},
      {"a FIFO as the audio to separate",
       {"--action", "vocal_separation", "--input", fifo, "--output", dir.file("separated")},
       Json{{"success", false}, {"error", fifo_error}},
       {}},
      {"a FIFO as the video to separate",
       {"--action", "vocal_separation", "--input", video_fifo, "--output", dir.file("separated")},
       Json{{"success", false}, {"error", "[Errno 22] Invalid argument: '" + video_fifo + "'"}},
       {}},
      {"a FIFO as the source, transcode",
       {"--action", "transcode_video", "--input", fifo, "--output", dir.file("t.mp4")},
       Json{{"success", false}, {"error", fifo_error}},
       {}},
  };
  for (const Case& c : cases) {
    tvl::fs::remove_file(out);
    const Run r = run(c.args);
    ASSERT_FALSE(r.timed_out) << c.what << ": no answer before the deadline";
    EXPECT_EQ(r.result, c.result) << c.what << "\n" << r.out;
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(r.out, line)) << c.what << ": " << line << "\n" << r.out;
    for (const std::string& line : c.absent) EXPECT_FALSE(contains(r.out, line)) << c.what << ": " << line << "\n" << r.out;
    EXPECT_EQ(kind_at(fifo), 'p') << c.what;
    EXPECT_EQ(r.out.find('\0'), std::string::npos) << c.what << ": a raw NUL on standard output";
  }
}

// Targets: a FIFO, a device node (through a link in the work folder, so
// that a failing door could only replace the link), a folder or a name
// ending in "/" is refused with the OS error before any work: no line of
// the work, nothing beside the target, the target as it was.
TEST_F(FileDoors, TargetsThatAreNotPlainFilesAreRefusedBeforeAnyWork) {
  const std::string subtitles = write_json("subtitles.json", Json::array({Json{{"text", "hello"}, {"start", 0}, {"end", 0.5}}}));
  const std::string items = write_json("items.json", Json::array({Json{{"path", dub}, {"offset", 0}}}));
  const std::string cues = cue_list({dub});
  struct Action {
    const char* name;
    std::string extension;
    std::vector<std::string> args;  // all but --output
    std::string prefix;             // of the error
  };
  const std::vector<Action> actions = {
      {"simple merge", ".mp4", {"--action", "merge", "--input", video, "--ref", cues}, "视频合并异常: "},
      {"exact merge", ".mp4", {"--action", "merge", "--input", video, "--ref", cues, "--strategy", "freeze_frame"},
       "视频合并异常: "},
      {"export", ".mp4", {"--action", "export_subtitle_video", "--input", video, "--ref", subtitles}, ""},
      {"cue mix", ".wav", {"--action", "combine_cue_audio", "--ref", items}, ""},
      {"transcode", ".mp4", {"--action", "transcode_video", "--input", video}, ""},
  };
  for (const Action& a : actions) {
    const std::string stem = dir.file("target_" + std::to_string(&a - actions.data()));
    const std::string pipe = stem + "_pipe" + a.extension;
    const std::string device = stem + "_device" + a.extension;
    const std::string taken = stem + "_folder" + a.extension;
    const std::string slashed = stem + "_fresh" + a.extension + "/";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A node of its own where the process may make one (the null device's
    // numbers), else a link to the system's: the export then resolves the
    // link and refuses "/dev/null" for its name.
    const bool own_node = ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
    if (!own_node) {
      ASSERT_EQ(::symlink("/dev/null", device.c_str()), 0);
    }
    const std::string device_error = !own_node && std::string(a.name) == "export"
                                         ? "字幕成片仅支持导出 MP4。"
                                         : "[Errno 22] Invalid argument: '" + device + "'";
    tvl::fs::make_dirs(taken);
    struct Target {
      std::string path;
      std::string error;
      char kind;  // what stays there
    };
    const std::vector<Target> targets = {
        {pipe, "[Errno 22] Invalid argument: '" + pipe + "'", 'p'},
        {device, device_error, own_node ? 'c' : 'l'},
        {taken, "[Errno 21] Is a directory: '" + taken + "'", 'd'},
        {slashed, "[Errno 21] Is a directory: '" + slashed + "'", '-'},
    };
    for (const Target& t : targets) {
      const std::vector<std::string> before = tvl::test::files_in(dir.path());
      std::vector<std::string> args = a.args;
      args.insert(args.end(), {"--output", t.path});
      const Run r = run(args);
      ASSERT_FALSE(r.timed_out) << a.name << " " << t.path;
      EXPECT_EQ(r.result, (Json{{"success", false}, {"error", a.prefix + t.error}})) << a.name << "\n" << r.out;
      for (const char* work : {"[Mixer]", "[Timeline]", "[AdvancedMerge]", "[Subtitles]"}) {
        EXPECT_FALSE(contains(r.out, work)) << a.name << " " << t.path << ": " << work << "\n" << r.out;
      }
      EXPECT_EQ(tvl::test::files_in(dir.path()), before) << a.name << " " << t.path;
      const std::string at = t.path.back() == '/' ? t.path.substr(0, t.path.size() - 1) : t.path;
      EXPECT_EQ(kind_at(at), t.kind) << a.name << " " << t.path;
    }
    EXPECT_EQ(tvl::test::files_in(taken), std::vector<std::string>{}) << a.name;
  }
  // Synthesis answers a target it cannot publish with its usual failure line,
  // before any reference is cut or any service is asked.
  const std::string pipe = dir.file("synthesis_pipe.wav");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& target : {pipe, folder, dir.file("synthesis_fresh.wav/")}) {
    const Run r = run({"--action", "generate_single_tts", "--text", "hello", "--output", target});
    ASSERT_FALSE(r.timed_out) << target;
    EXPECT_EQ(r.result, (Json{{"success", false}})) << target << "\n" << r.out;
    const std::string error = target == pipe ? "[Errno 22] Invalid argument: '" + pipe + "'"
                                             : "[Errno 21] Is a directory: '" + target + "'";
    EXPECT_TRUE(contains(r.out, "[TTS] run_tts exception: " + error + "\n")) << target << "\n" << r.out;
  }
  EXPECT_EQ(kind_at(pipe), 'p');
  EXPECT_EQ(kind_at(dir.file("synthesis_fresh.wav")), '-');
  EXPECT_EQ(kind_at("/dev/null"), 'c');
}

}  // namespace
