#pragma once
// The front door through which every ffmpeg / ffprobe launch goes: the
// command line starts with the tool's fixed executable (runtime/tool_paths),
// the child comes from an argument vector (never a shell), and a tool that
// cannot be started is reported one way everywhere: OsError whose text is
// the operating-system error naming the executable, e.g.
// "[Errno 2] No such file or directory: 'ffmpeg'" (code() is the errno).
//
// It also judges how an ffmpeg run ended. ffmpeg can exit 0 when only the
// writing of its output's trailer or the closing of the file failed (a full
// disk at the end of a mux), leaving a cut file behind; a run whose error
// output holds such a line (ffmpeg's own line saying that writing or closing
// its output failed, ending in an operating-system error such as "No space
// left on device") is given ffmpeg's failure status 1, so every caller
// handles it as the failed run it is. Runs that succeed are not changed.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace tvl::media {

namespace tools_detail {
struct OutputWriteWatch;
}

enum class Tool { Ffmpeg, Ffprobe };

// The tool's executable followed by `arguments`.
std::vector<std::string> tool_command(Tool tool, const std::vector<std::string>& arguments);

// Whether one line of ffmpeg's error output says that writing or closing
// its output failed with an operating-system error: "Error closing file
// out.mp4: No space left on device", "Error writing trailer of out.mp4:
// Disk quota exceeded", "av_interleaved_write_frame(): Input/output error",
// "Error submitting a packet to the muxer: File too large" (the line may
// carry ffmpeg's "[name @ 0x…] " context first). Never any other line.
bool reports_output_write_failure(std::string_view line);

// Runs a command line made by tool_command and waits for it (see
// proc::run); a launch failure throws OsError as described above. An
// ffmpeg run whose error output reports an output write failure (above,
// seen whatever the options do with that output) ends with exit_code 1.
proc::RunResult run_tool(const std::vector<std::string>& command, const proc::RunOptions& options = {});

// A command line made by tool_command started ahead of its turn
// (proc::HeldOutputChild, whose launch failure throws as run() does), with
// wait() judging an ffmpeg run as run_tool does.
class HeldTool {
 public:
  explicit HeldTool(const std::vector<std::string>& command, std::size_t stderr_tail_lines = 0);
  ~HeldTool();
  HeldTool(const HeldTool&) = delete;
  HeldTool& operator=(const HeldTool&) = delete;

  void release();
  bool exited() const;
  int wait();
  std::string stderr_tail() const;

 private:
  std::unique_ptr<tools_detail::OutputWriteWatch> watch_;  // fed by the child's reading thread; outlives the child
  std::unique_ptr<proc::HeldOutputChild> child_;
};

// Starts a command line made by tool_command with its standard output as a
// stream and its standard error into `stderr_file`; a launch failure throws
// OsError as run_tool does.
std::unique_ptr<proc::StreamingChild> start_tool_stream(const std::vector<std::string>& command,
                                                        proc::StderrFile stderr_file);

}  // namespace tvl::media
