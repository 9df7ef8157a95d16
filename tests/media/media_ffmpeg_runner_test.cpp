/*
 * Checks how ffmpeg runs are built, started and reported, with a shell script in ffmpeg's place.
 * The fixture points the shared tool path at the script, a test steers it through environment
 * variables and a "stderr" file, and then reads back what the script recorded in the fixture's
 * folder or what the runner returned or threw. The tool path and the environment outlive a single
 * test, so set-up clears what an earlier test may have left and tear-down puts the paths back. The
 * last test runs the real ffmpeg.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "media/ffmpeg_runner.hpp"
#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/test_util.hpp"

using Args = std::vector<std::string>;

namespace {

// A stand-in ffmpeg: records its arguments and directory, writes the file
// "stderr" of its folder to standard error, then exits with FAKE_EXIT.
class RunnerTest : public ::testing::Test {
 protected:
  // The paths are saved before the fake one replaces them, or tear-down would have nothing real to
  // restore.
  void SetUp() override {
    saved_ffmpeg_ = tvl::runtime::ffmpeg_exe();
    saved_ffprobe_ = tvl::runtime::ffprobe_exe();
    // The script finds its folder through $0, so its records land in dir_ whatever directory the
    // run starts in. It writes standard error before the kill, and the kill comes before the exit,
    // so FAKE_KILL overrides FAKE_EXIT.
    exe_ = tvl::test::write_fake_tool(dir_.path(), "ffmpeg",
                                      "d=\"$(dirname \"$0\")\"\n"
                                      "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                                      "pwd > \"$d/cwd\"\n"
                                      "[ -f \"$d/stderr\" ] && cat \"$d/stderr\" >&2\n"
                                      "[ -n \"$FAKE_STDOUT_BYTES\" ] && head -c \"$FAKE_STDOUT_BYTES\" /dev/zero\n"
                                      "[ \"$FAKE_KILL\" = 1 ] && kill -9 $$\n"
                                      "exit \"${FAKE_EXIT:-0}\"");
    tvl::runtime::set_tool_paths(exe_, "ffprobe");
    ::unsetenv("FAKE_EXIT");
    ::unsetenv("FAKE_KILL");
    ::unsetenv("FAKE_STDOUT_BYTES");
    ::unsetenv("TVL_RENDER_PERFORMANCE_PROFILE");
  }
  void TearDown() override {
    tvl::runtime::set_tool_paths(saved_ffmpeg_, saved_ffprobe_);
    ::unsetenv("FAKE_EXIT");
    ::unsetenv("FAKE_KILL");
    ::unsetenv("FAKE_STDOUT_BYTES");
    ::unsetenv("TVL_RENDER_PERFORMANCE_PROFILE");
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // script reads it. Binary mode keeps carriage returns and odd bytes as given.
  void set_stderr(const std::string& text) { std::ofstream(dir_.file("stderr"), std::ios::binary) << text; }
  // The message of the error raised for exit status `code`.
  std::string failure(int code, const std::string& label = "TTS 音频解码") {
    ::setenv("FAKE_EXIT", std::to_string(code).c_str(), 1);
    // Another exception type passes through and fails the test. FAKE_EXIT stays set after the
    // return, until tear-down.
    try {
      tvl::media::run_ffmpeg_command({"-i", "in.wav", "out.wav"}, label);
    } catch (const tvl::RuntimeError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error raised";
    return {};
  }

  tvl::test::TempDir dir_;
  std::string exe_;
  std::string saved_ffmpeg_;
  std::string saved_ffprobe_;
};

}  // namespace

TEST_F(RunnerTest, ArgumentVector) {
  tvl::media::run_ffmpeg_command({"-i", "in.wav", "out.wav"}, "step");
  // The script prints one argument per line, so the lines compare directly with a vector.
  EXPECT_EQ(tvl::test::split_lines(tvl::fs::read_file(dir_.file("args"))), (Args{"-hide_banner", "-nostdin", "-y", "-i", "in.wav", "out.wav"}));
  EXPECT_EQ(tvl::media::ffmpeg_command_vector(tvl::media::RenderSettings{}, {"-i", "a"}),
            (Args{exe_, "-hide_banner", "-nostdin", "-y", "-i", "a"}));

  // The thread count depends on the machine, so it is computed with the runner's own functions and
  // not written as a number.
  const std::string t = std::to_string(tvl::media::profile_threads(6, tvl::media::processor_count()));
  tvl::media::run_ffmpeg_command(tvl::media::RenderSettings{tvl::media::RenderProfile::Balanced},
                                 {"-i", "in.mp4", "-filter_complex", "[0:v]null[v]", "-map", "[v]", "o.mp4"}, "step");
  EXPECT_EQ(tvl::test::split_lines(tvl::fs::read_file(dir_.file("args"))),
            (Args{"-hide_banner", "-nostdin", "-y", "-filter_threads", t, "-filter_complex_threads", t, "-i",
                  "in.mp4", "-filter_complex", "[0:v]null[v]", "-map", "[v]", "o.mp4"}));
}

TEST_F(RunnerTest, FilteredRunWithoutAProfileStartsNothing) {
  for (const char* marker : {"-vf", "-filter_complex", "-filter_complex_script", "-/filter_complex"}) {
    EXPECT_THROW(tvl::media::run_ffmpeg_command({"-i", "in.mp4", marker, "null", "o.mp4"}, "step"),
                 std::invalid_argument)
        << marker;
  }
  // The script writes "args" on every run, and the folder is new for this test, so a missing file
  // shows that it never started.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("args")));
}

TEST_F(RunnerTest, WorkingDirectory) {
  tvl::test::TempDir work;
  tvl::media::run_ffmpeg_command({"-i", "in.wav"}, "step", work.path());
  EXPECT_EQ(tvl::fs::read_file(dir_.file("cwd")), work.path() + "\n");
}

TEST_F(RunnerTest, ErrorTail) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n";
  set_stderr(thirty);
  // Only the last 12 lines are kept: of 30, those from 19 to 30.
  std::string expected = "TTS 音频解码失败 (exit 1):\n";
  for (int i = 19; i <= 30; ++i) expected += "line " + std::to_string(i) + (i < 30 ? "\n" : "");
  EXPECT_EQ(failure(1), expected);

  // Trailing blank lines and spaces are stripped before counting.
  set_stderr(thirty + "\n\n   \n \t\n");
  EXPECT_EQ(failure(1), expected);

  set_stderr("a\nb\nc\n");
  EXPECT_EQ(failure(2, "X"), "X失败 (exit 2):\na\nb\nc");

  // Blank lines inside count; carriage returns end lines; bad bytes become U+FFFD.
  set_stderr("p1\rp2\r\nbad \xff byte\n\nlast\n");
  // "\r\n" counts as one line end; as two it would put an empty line between p2 and the bad byte's
  // line.
  EXPECT_EQ(failure(3, "S"), "S失败 (exit 3):\np1\np2\nbad \uFFFD byte\n\nlast");

  set_stderr("  \n\n");
  EXPECT_EQ(failure(4, "S"), "S失败 (exit 4):\n");
}

TEST_F(RunnerTest, SuccessKeepsTheOutputs) {
  set_stderr("warning\r\nmore\n");
  const tvl::media::FfmpegRunResult r = tvl::media::run_ffmpeg_command({"-i", "x"}, "step");
  EXPECT_EQ(r.exit_code, 0);
  // On success the line ends are unified too, but the final newline stays, unlike in the error
  // text.
  EXPECT_EQ(r.stderr_text, "warning\nmore\n");

  ::setenv("FAKE_STDOUT_BYTES", "8000000", 1);
  // Far more than a pipe holds, so a runner that waited for the exit before reading would hang
  // here.
  const tvl::media::FfmpegRunResult big = tvl::media::run_ffmpeg_command({"-i", "x"}, "step");
  EXPECT_EQ(big.stdout_text.size(), 8000000u);
}

TEST_F(RunnerTest, SignalAndStartFailures) {
  ::setenv("FAKE_KILL", "1", 1);
  set_stderr("dying\n");
  // Death by signal 9 is reported as exit -9.
  EXPECT_EQ(failure(0, "S"), "S失败 (exit -9):\ndying");
  ::unsetenv("FAKE_KILL");

  tvl::runtime::set_tool_paths(dir_.file("missing-ffmpeg"), "ffprobe");
  EXPECT_THROW(tvl::media::run_ffmpeg_command({"-i", "x"}, "step"), std::system_error);
  // With the working script back in place, the next error can only come from the missing
  // directory.
  tvl::runtime::set_tool_paths(exe_, "ffprobe");
  EXPECT_THROW(tvl::media::run_ffmpeg_command({"-i", "x"}, "step", dir_.file("no-such-dir")), std::system_error);
}

TEST(RunnerReal, RealFfmpegFailureNamesTheStep) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg");
  tvl::test::TempDir dir;
  try {
    tvl::media::run_ffmpeg_command({"-i", dir.file("missing.wav"), dir.file("out.wav")}, "TTS 音频解码");
    FAIL() << "no error";
  } catch (const tvl::RuntimeError& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("TTS 音频解码失败 (exit 1):\n", 0), 0u) << msg;
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  }
}
