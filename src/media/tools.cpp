#include "media/tools.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/error_text.hpp"
#include "platform/text.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::media {
namespace {

[[noreturn]] void throw_launch_error(const std::system_error& e, const std::vector<std::string>& command) {
  const std::string executable = command.empty() ? std::string() : command.front();
  throw OsError(e.code().value(), os_error_text(e, executable));
}

// How ffmpeg's lines reporting a failed write or close of its output open;
// the operating-system error follows the line's last ": ".
constexpr std::array<std::string_view, 4> OUTPUT_WRITE_FAILURES = {
    "Error writing trailer", "Error closing file", "av_interleaved_write_frame()",
    "Error submitting a packet to the muxer"};

// The exit status ffmpeg gives a run whose writing of a packet failed.
constexpr int FFMPEG_FAILURE_STATUS = 1;

// Longest line looked at; the rest of a longer line is not one of ffmpeg's
// short failure lines.
constexpr std::size_t MOST_WATCHED_LINE = 64 * 1024;

bool is_ffmpeg(const std::vector<std::string>& command) {
  return !command.empty() && command.front() == runtime::ffmpeg_exe();
}

}  // namespace

// ffmpeg's error output read as it comes, a line at a time (lines end at
// "\n" or "\r", as its progress lines do), for an output write failure.
namespace tools_detail {

struct OutputWriteWatch {
  std::string line;
  bool overlong = false;
  bool failed = false;

  void feed(std::string_view chunk) {
    for (const char c : chunk) {
      if (c == '\n' || c == '\r') {
        end_line();
      } else if (line.size() < MOST_WATCHED_LINE) {
        line.push_back(c);
      } else {
        overlong = true;
      }
    }
  }
  void end_line() {
    if (!overlong && !failed) failed = reports_output_write_failure(line);
    line.clear();
    overlong = false;
  }
  // The status a run that ended with `exit_code` is judged by.
  int judged(int exit_code) {
    end_line();
    return exit_code == 0 && failed ? FFMPEG_FAILURE_STATUS : exit_code;
  }
};

}  // namespace tools_detail

bool reports_output_write_failure(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (!line.empty() && line.front() == '[') {  // ffmpeg's context: "[mp4 @ 0x55d0c1a0] "
    const std::size_t close = line.find("] ");
    if (close == std::string_view::npos || line.substr(0, close).find(" @ ") == std::string_view::npos) return false;
    line.remove_prefix(close + 2);
  }
  const auto opening = std::find_if(OUTPUT_WRITE_FAILURES.begin(), OUTPUT_WRITE_FAILURES.end(),
                                    [&](std::string_view p) { return line.substr(0, p.size()) == p; });
  if (opening == OUTPUT_WRITE_FAILURES.end()) return false;
  const std::size_t colon = line.rfind(": ");
  if (colon == std::string_view::npos || colon < opening->size()) return false;
  return text::names_os_error(line.substr(colon + 2));
}

std::vector<std::string> tool_command(Tool tool, const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  command.reserve(arguments.size() + 1);
  command.push_back(tool == Tool::Ffmpeg ? runtime::ffmpeg_exe() : runtime::ffprobe_exe());
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

proc::RunResult run_tool(const std::vector<std::string>& command, const proc::RunOptions& options) {
  try {
    if (!is_ffmpeg(command)) return proc::run(command, options);
    tools_detail::OutputWriteWatch watch;
    proc::RunOptions watched = options;
    watched.stderr_observer = [&watch, &options](std::string_view chunk) {
      watch.feed(chunk);
      if (options.stderr_observer) options.stderr_observer(chunk);
    };
    proc::RunResult result = proc::run(command, watched);
    result.exit_code = watch.judged(result.exit_code);
    return result;
  } catch (const OsError&) {
    throw;
  } catch (const std::system_error& e) {
    throw_launch_error(e, command);
  }
}

HeldTool::HeldTool(const std::vector<std::string>& command, std::size_t stderr_tail_lines)
    : watch_(std::make_unique<tools_detail::OutputWriteWatch>()) {
  proc::StderrObserver observer;
  if (is_ffmpeg(command)) observer = [watch = watch_.get()](std::string_view chunk) { watch->feed(chunk); };
  child_ = std::make_unique<proc::HeldOutputChild>(command, stderr_tail_lines, std::move(observer));
}

HeldTool::~HeldTool() = default;

void HeldTool::release() { child_->release(); }

bool HeldTool::exited() const { return child_->exited(); }

int HeldTool::wait() { return watch_->judged(child_->wait()); }

std::string HeldTool::stderr_tail() const { return child_->stderr_tail(); }

std::unique_ptr<proc::StreamingChild> start_tool_stream(const std::vector<std::string>& command,
                                                        proc::StderrFile stderr_file) {
  try {
    return std::make_unique<proc::StreamingChild>(command, stderr_file);
  } catch (const OsError&) {
    throw;
  } catch (const std::system_error& e) {
    throw_launch_error(e, command);
  }
}

}  // namespace tvl::media
