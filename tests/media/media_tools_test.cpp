// The front door of every ffmpeg / ffprobe launch.
#include "media/tools.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/process.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"

namespace {

using tvl::media::Tool;

TEST(MediaTools, CommandsStartWithTheFixedExecutables) {
  tvl::test::TempDir dir;
  const std::string ffmpeg = tvl::test::write_fake_tool(dir.path(), "ffmpeg", "printf '%s|' \"$@\"");
  const std::string ffprobe = tvl::test::write_fake_tool(dir.path(), "ffprobe", "printf 'probe:%s|' \"$@\"");
  tvl::test::ToolSwap swap(ffmpeg, ffprobe);
  EXPECT_EQ(tvl::media::tool_command(Tool::Ffmpeg, {"-i", "a b"}), (std::vector<std::string>{ffmpeg, "-i", "a b"}));
  EXPECT_EQ(tvl::media::tool_command(Tool::Ffprobe, {}), (std::vector<std::string>{ffprobe}));
  EXPECT_EQ(tvl::media::run_tool(tvl::media::tool_command(Tool::Ffmpeg, {"-i", "a b"})).stdout_text, "-i|a b|");
  EXPECT_EQ(tvl::media::run_tool(tvl::media::tool_command(Tool::Ffprobe, {"x"})).stdout_text, "probe:x|");
}

// A tool that cannot be started reads the same everywhere: the OS error
// naming the executable, as a Python launcher reports it.
TEST(MediaTools, LaunchFailuresAreOsErrorsNamingTheExecutable) {
  tvl::test::TempDir dir;
  struct Case {
    std::string ffmpeg;
    int err;
  };
  std::ofstream(dir.file("plain")) << "not a program";
  const Case cases[] = {
      {dir.file("missing-ffmpeg"), ENOENT},
      {dir.file("plain"), EACCES},
      {dir.file("plain/ffmpeg"), ENOTDIR},
  };
  for (const Case& c : cases) {
    tvl::test::ToolSwap swap(c.ffmpeg, "ffprobe");
    try {
      tvl::media::run_tool(tvl::media::tool_command(Tool::Ffmpeg, {"-version"}));
      ADD_FAILURE() << "no error for " << c.ffmpeg;
    } catch (const tvl::OsError& e) {
      EXPECT_EQ(e.code().value(), c.err) << c.ffmpeg;
      EXPECT_EQ(std::string(e.what()), tvl::os_error_text(c.err, c.ffmpeg));
    }
  }
}

// Which lines of ffmpeg's error output say that writing or closing its
// output failed: ffmpeg's own failure lines ending in an OS error, and none
// other (warnings, other files' errors, library errors that are no OS error).
TEST(MediaTools, OutputWriteFailureLines) {
  struct Case {
    const char* line;
    bool counts;
  };
  const Case cases[] = {
      {"Error closing file /tmp/disk/out.mp4: No space left on device", true},
      {"Error writing trailer of /tmp/disk/out.mp4: No space left on device", true},
      {"av_interleaved_write_frame(): No space left on device", true},
      {"Error writing trailer of out.mp4: Disk quota exceeded", true},
      {"Error closing file out.wav: Input/output error", true},
      {"av_interleaved_write_frame(): File too large", true},
      {"Error submitting a packet to the muxer: No space left on device", true},
      {"[out#0/mp4 @ 0x55d0c1a0] Error writing trailer: No space left on device", true},
      {"Error closing file a: b.mp4: No space left on device\r\n", true},
      // Not an OS error, or not the output's write or close.
      {"Error closing file out.mp4: Invalid data found when processing input", false},
      {"Error writing trailer of out.mp4: Internal bug, should not have happened", false},
      {"Error closing file /tmp/No space left on device/out.mp4: Invalid data found when processing input", false},
      {"Error closing progress log, loss of information possible: No space left on device", false},
      {"Error closing vstats file, loss of information possible: No space left on device", false},
      {"Error closing logfile, loss of information possible: No space left on device", false},
      {"/tmp/in.wav: No such file or directory", false},
      {"Error while decoding stream #0:1: Input/output error", false},
      {"[aac @ 0x55] Qavg: 825.264", false},
      {"[mp4 @ 0x55] Non-monotonous DTS in output stream 0:1; previous: 1, current: 0; changing to 2.", false},
      {"frame=   90 fps=0.0 q=-1.0 Lsize=      63kB time=00:00:03.01 bitrate= 169.7kbits/s speed=8.87x", false},
      {"Input #0, wav, from 'Error closing file x: No space left on device':", false},
      {"  Error closing file out.mp4: No space left on device", false},
      {"[not a context] Error closing file out.mp4: No space left on device", false},
      {"Error closing file", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvl::media::reports_output_write_failure(c.line), c.counts) << c.line;
  }
}

// An ffmpeg run that exits 0 after such a line has failed, whatever its
// error output is kept as; ffprobe, a clean run and a failed run keep their
// status.
TEST(MediaTools, AnOutputWriteFailureFailsTheRun) {
  tvl::test::TempDir dir;
  const std::string ffmpeg = tvl::test::write_fake_tool(dir.path(), "ffmpeg", "printf \"$1\" >&2; exit \"$2\"");
  const std::string ffprobe = tvl::test::write_fake_tool(dir.path(), "ffprobe", "printf \"$1\" >&2; exit \"$2\"");
  tvl::test::ToolSwap swap(ffmpeg, ffprobe);
  const std::string closing = "frame=  90 speed=8x    \\rError closing file out.mp4: No space left on device\\n"
                              "[libx264 @ 0x55] kb/s:56.05\\n[aac @ 0x55] Qavg: 825.264\\n";
  const std::string last_line = "[aac @ 0x55] Qavg: 825.264\\nError writing trailer of o.mp4: Disk quota exceeded";
  struct Case {
    Tool tool;
    std::string output;
    std::string status;
    tvl::proc::Output mode;
    std::size_t tail;
    int judged;
  };
  using tvl::proc::Output;
  const Case cases[] = {
      {Tool::Ffmpeg, closing, "0", Output::Discard, 0, 1},
      {Tool::Ffmpeg, closing, "0", Output::Capture, 0, 1},
      {Tool::Ffmpeg, closing, "0", Output::Capture, 1, 1},
      {Tool::Ffmpeg, last_line, "0", Output::Discard, 0, 1},
      {Tool::Ffmpeg, closing, "7", Output::Discard, 0, 7},
      {Tool::Ffmpeg, "[aac @ 0x55] Qavg: 825.264\\n", "0", Output::Discard, 0, 0},
      {Tool::Ffprobe, closing, "0", Output::Capture, 0, 0},
  };
  for (const Case& c : cases) {
    tvl::proc::RunOptions options;
    options.stderr_mode = c.mode;
    options.stderr_tail_lines = c.tail;
    const auto run = tvl::media::run_tool(tvl::media::tool_command(c.tool, {c.output, c.status}), options);
    EXPECT_EQ(run.exit_code, c.judged) << c.output << " mode " << static_cast<int>(c.mode);
    if (c.mode == Output::Discard) {
      EXPECT_EQ(run.stderr_text, "");
    }
    if (c.tail == 1) {  // the line is judged although the kept tail no longer holds it
      EXPECT_EQ(run.stderr_text.find("Error closing"), std::string::npos) << run.stderr_text;
    }
  }
  // A tool started ahead of its turn is judged the same way.
  for (const Case& c : cases) {
    tvl::media::HeldTool held(tvl::media::tool_command(c.tool, {c.output, c.status}), c.tail);
    held.release();
    EXPECT_EQ(held.wait(), c.judged) << c.output;
  }
}

}  // namespace
