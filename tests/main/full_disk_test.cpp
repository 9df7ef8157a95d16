// What a full disk reads like: the operating system's own error, and, in a
// failed ffmpeg run, the line naming it kept among the last lines shown.
// The disk is a small tmpfs in a mount namespace of this test process alone
// (the executable started from it shares it); ffmpeg's output on a full disk
// comes from a stand-in that prints it.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"
#include "support/backend_runner.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/refusal_shim.hpp"
#include "support/skip.hpp"
#include "support/test_util.hpp"

namespace {

using tvl::Json;

// Mounts a tmpfs of `bytes` at `dir` visible to this process and its
// children only; the reason when this machine does not allow it.
std::optional<std::string> mount_small_disk(const std::string& dir, std::size_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mounts cannot be made private: ") + std::strerror(errno);
  }
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("no tmpfs: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// Unmounts the small disk when the test ends, before its folder is removed
// (a mount point still in use would keep the folder and what it holds).
struct SmallDiskUnmount {
  std::string dir;
  ~SmallDiskUnmount() { ::umount2(dir.c_str(), MNT_DETACH); }
};

tvl::test::BackendResult run(const tvl::test::TempDir& dir, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> env = {}) {
  tvl::test::BackendRequest request;
  request.args = std::move(args);
  request.args.push_back("--json");
  request.env = {{"TVL_RUNTIME_DIR", dir.file("runtime")}};
  request.env.insert(request.env.end(), env.begin(), env.end());
  return tvl::test::run_backend(request);
}

TEST(FullDisk, SubtitleExportReportsNoSpaceLeft) {
  tvl::test::TempDir dir{"tvl_full_disk_"};
  tvl::fs::make_dirs(dir.file("disk"));
  if (auto reason = mount_small_disk(dir.file("disk"), 16 * 1024)) TVL_SKIP_MISSING_PRIVILEGE(*reason);
  const SmallDiskUnmount unmount{dir.file("disk")};
  const std::string source = dir.file("source.mp4");
  std::ofstream(source, std::ios::binary) << std::string(256 * 1024, 'v');
  tvl::fs::write_file_atomic(dir.file("cues.json"), R"({"segments": [{"text": "one", "start": 0, "end": 0.5}]})");
  const auto r = run(dir, {"--action", "export_subtitle_video", "--input", source, "--ref", dir.file("cues.json"),
                           "--output", dir.file("disk/out.mp4")});
  const Json result = tvl::test::envelope_result(r.out);
  ASSERT_TRUE(result.is_object()) << r.out << r.err;
  EXPECT_EQ(result["success"], false);
  const std::string error = result.value("error", std::string());
  const std::string want = "[Errno 28] No space left on device: '" + source + "' -> '" + dir.file("disk/_tvl_subtitle_export_");
  EXPECT_EQ(error.rfind(want, 0), 0u) << error;
  // The working folder went with the failure.
  EXPECT_TRUE(tvl::test::files_in(dir.file("disk")).empty());
}

// ffmpeg's error output on a full disk: the cause early, statistics after it.
std::string full_disk_output() {
  std::string script = "echo \"Input #0, wav, from 'x.wav':\" >&2\n"
                       "echo 'av_interleaved_write_frame(): No space left on device' >&2\n";
  for (int i = 1; i <= 14; ++i) {
    script += "echo '[libx264 @ 0x55] stats line " + std::to_string(i) + "' >&2\n";
  }
  return script + "echo 'Conversion failed!' >&2\nexit 1";
}

TEST(FullDisk, FfmpegFailureKeepsTheLineNamingTheCause) {
  tvl::test::TempDir dir{"tvl_full_disk_"};
  tvl::fs::make_dirs(dir.file("bin"));
  tvl::test::write_fake_tool(dir.file("bin"), "ffmpeg", full_disk_output());
  std::ofstream(dir.file("clip.mp4"), std::ios::binary) << "not read";
  const auto r = run(dir, {"--action", "vocal_separation", "--input", dir.file("clip.mp4"), "--output", dir.file("out")},
                     {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}});
  std::string want = "音频提取失败 (exit 1):\nav_interleaved_write_frame(): No space left on device";
  for (int i = 11; i <= 14; ++i) want += "\n[libx264 @ 0x55] stats line " + std::to_string(i);
  want += "\nConversion failed!";
  EXPECT_EQ(tvl::test::envelope_result(r.out), (Json{{"success", false}, {"error", want}})) << r.out;
}

// A simple merge onto a full disk names the cause: the stream-copy mux's
// fixed text is followed by ffmpeg's line naming the OS error, and the long
// error of the subtitle encode, cut to its last 10 lines, keeps that line
// among them.
TEST(FullDisk, SimpleMergeNamesTheFullDisk) {
  tvl::test::TempDir dir{"tvl_full_disk_"};
  tvl::fs::make_dirs(dir.file("disk"));
  if (auto reason = mount_small_disk(dir.file("disk"), 128 * 1024)) TVL_SKIP_MISSING_PRIVILEGE(*reason);
  const SmallDiskUnmount unmount{dir.file("disk")};
  const std::string source = dir.file("source.mp4");
  tvl::test::make_test_video(source, 10.0, 30, 320, 240, true);
  tvl::test::make_sine_wav(dir.file("dub.wav"), 1.0);
  tvl::fs::write_file_atomic(dir.file("cues.json"), tvl::pyjson::dumps(Json::array(
      {{{"start", 0.5}, {"end", 1.5}, {"path", dir.file("dub.wav")}, {"text", "a line"}}})));
  struct Case {
    const char* what;
    std::string style;
    std::string refusal;     // tvl::test::refusal_env; empty: none
    std::string first_line;  // of the error
    bool cut;                // to its last 10 lines
  };
  const std::string stream_copy_failed = "视频合并异常: ffmpeg error (see stderr output for detail)";
  const std::vector<Case> cases = {
      {"stream copy from the named pipe", "", "", stream_copy_failed, false},
      {"stream copy from the mix file", "", "mkfifo", stream_copy_failed, false},
      {"subtitles burnt in", R"({"enabled": true})", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--action", "merge", "--input", source, "--ref", dir.file("cues.json"),
                                     "--output", dir.file("disk/out.mp4")};
    if (!c.style.empty()) args.insert(args.end(), {"--subtitle_style", c.style});
    const auto r = run(dir, args, tvl::test::refusal_env(c.refusal));
    const Json result = tvl::test::envelope_result(r.out);
    ASSERT_TRUE(result.is_object()) << r.out << r.err;
    EXPECT_EQ(result["success"], false);
    const std::vector<std::string> lines = tvl::test::split_lines(result.value("error", std::string()));
    ASSERT_FALSE(lines.empty());
    if (!c.first_line.empty()) {
      EXPECT_EQ(lines.front(), c.first_line);
    }
    std::size_t naming = 0;
    for (const std::string& line : lines) naming += line.find(": No space left on device") != std::string::npos;
    EXPECT_GE(naming, 1u) << result;
    if (c.cut) {
      ASSERT_EQ(lines.size(), 11u) << result;
      EXPECT_EQ(lines.back().rfind("[... ", 0), 0u) << result;
      EXPECT_NE(lines.front().find("No space left on device"), std::string::npos) << result;
    } else {
      EXPECT_EQ(lines.size(), 2u) << result;
    }
    // Nothing of the merge is left on the disk.
    EXPECT_TRUE(tvl::test::files_in(dir.file("disk")).empty());
  }
}

// The bytes of a file; empty when it cannot be read.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr std::size_t PAGE = 4096;

std::size_t pages(std::size_t bytes) { return (bytes + PAGE - 1) / PAGE * PAGE; }

// A disk just too small for what an action publishes: the file's data fits,
// its end (the MP4's index, written last) does not, so ffmpeg fails only
// when writing the trailer and closing the file, and exits 0. The action
// fails with its error for a failed ffmpeg run (naming the full disk where
// that error shows ffmpeg's lines), publishes nothing and leaves the earlier
// target as it was. Each case first runs on a roomy folder to learn how big
// its output is; the disk is a page short of that, plus the case's own
// scratch beside the output and the earlier target's page.
TEST(FullDisk, AFullDiskWhileFinishingTheOutputFailsTheAction) {
  tvl::test::TempDir dir{"tvl_full_disk_"};
  const std::string source = dir.file("source.mp4");
  tvl::test::make_test_video(source, 3.6, 30, 320, 240, true);
  tvl::test::make_sine_wav(dir.file("dub.wav"), 1.0);
  tvl::fs::write_file_atomic(dir.file("cues.json"), tvl::pyjson::dumps(Json::array(
      {{{"start", 0.5}, {"end", 1.5}, {"path", dir.file("dub.wav")}, {"text", "a line"}}})));
  const std::vector<std::string> merge = {"--action", "merge", "--input", source, "--ref", dir.file("cues.json")};
  std::vector<std::string> with_subtitles = merge;
  with_subtitles.insert(with_subtitles.end(), {"--subtitle_style", R"({"enabled": true})"});
  struct Case {
    const char* what;
    std::vector<std::string> args;  // without --output
    std::string refusal;            // tvl::test::refusal_env; empty: none
    std::size_t scratch;            // bytes the action keeps beside its output
    std::string target;             // name on the disk
    std::string error_start;        // as for a failed ffmpeg run
    bool names_cause = true;        // the error or the log shows ffmpeg's line
  };
  const std::string stream_copy_failed =
      "视频合并异常: ffmpeg error (see stderr output for detail)\nError closing file ";
  const std::vector<Case> cases = {
      {"merge, stream copy from the named pipe", merge, "", 0, "out.mp4", stream_copy_failed},
      {"merge, stream copy from the mix file", merge, "mkfifo", 0, "out.mp4", stream_copy_failed},
      // The long error is cut to its last 10 lines, the cause kept first.
      {"merge, subtitles burnt in", with_subtitles, "", PAGE, "out.mp4", "Error closing file "},
      {"subtitle export",
       {"--action", "export_subtitle_video", "--input", source, "--ref", dir.file("cues.json")},
       "",
       pages(tvl::fs::stat(source)->size) + PAGE,
       "out.mp4",
       "字幕烧录失败 (exit 1):\n"},
      {"transcode", {"--action", "transcode_video", "--input", source}, "", 0, "out.mp4", "Command '['", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string roomy = dir.file("roomy" + std::to_string(n) + "_" + c.target);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output", roomy});
    const Json made = tvl::test::envelope_result(run(dir, args, tvl::test::refusal_env(c.refusal)).out);
    ASSERT_EQ(made.value("success", false), true) << made;
    const std::size_t size = tvl::fs::stat(roomy)->size;

    const std::string disk = dir.file("disk" + std::to_string(n++));
    tvl::fs::make_dirs(disk);
    if (auto reason = mount_small_disk(disk, pages(size) - PAGE + c.scratch + PAGE)) TVL_SKIP_MISSING_PRIVILEGE(*reason);
    const SmallDiskUnmount unmount{disk};
    const std::string target = disk + "/" + c.target;
    std::ofstream(target, std::ios::binary) << "the earlier target";
    args = c.args;
    args.insert(args.end(), {"--output", target});
    const auto r = run(dir, args, tvl::test::refusal_env(c.refusal));
    const Json result = tvl::test::envelope_result(r.out);
    ASSERT_TRUE(result.is_object()) << r.out << r.err;
    EXPECT_EQ(result["success"], false) << result << " roomy output " << size << " bytes";
    const std::string error = result.value("error", std::string());
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    if (c.names_cause) {
      EXPECT_NE((error + r.err).find(": No space left on device"), std::string::npos) << error;
    }
    // ffmpeg itself reported success: the failure came at the end of the file.
    EXPECT_EQ((error + r.err).find("Conversion failed!"), std::string::npos) << error << r.err;
    EXPECT_TRUE(file_bytes(target) == "the earlier target") << "the target was replaced";
    EXPECT_EQ(tvl::test::files_in(disk), (std::vector<std::string>{c.target}));
  }
}

}  // namespace
