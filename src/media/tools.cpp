#include "media/tools.hpp"

#include <system_error>

#include "platform/error_text.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::media {
namespace {

[[noreturn]] void throw_launch_error(const std::system_error& e, const std::vector<std::string>& command) {
  const std::string executable = command.empty() ? std::string() : command.front();
  throw OsError(e.code().value(), os_error_text(e, executable));
}

}  // namespace

std::vector<std::string> tool_command(Tool tool, const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  command.reserve(arguments.size() + 1);
  command.push_back(tool == Tool::Ffmpeg ? runtime::ffmpeg_exe() : runtime::ffprobe_exe());
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

proc::RunResult run_tool(const std::vector<std::string>& command, const proc::RunOptions& options) {
  try {
    return proc::run(command, options);
  } catch (const OsError&) {
    throw;
  } catch (const std::system_error& e) {
    throw_launch_error(e, command);
  }
}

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
