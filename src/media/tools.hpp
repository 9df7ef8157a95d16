#pragma once
// The front door through which every ffmpeg / ffprobe launch goes: the
// command line starts with the tool's fixed executable (runtime/tool_paths),
// the child comes from an argument vector (never a shell), and a tool that
// cannot be started is reported one way everywhere: OsError whose text is
// the operating-system error naming the executable, e.g.
// "[Errno 2] No such file or directory: 'ffmpeg'" (code() is the errno).
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tvl::media {

enum class Tool { Ffmpeg, Ffprobe };

// The tool's executable followed by `arguments`.
std::vector<std::string> tool_command(Tool tool, const std::vector<std::string>& arguments);

// Runs a command line made by tool_command and waits for it (see
// proc::run); a launch failure throws OsError as described above.
proc::RunResult run_tool(const std::vector<std::string>& command, const proc::RunOptions& options = {});

// Starts a command line made by tool_command with its standard output as a
// stream and its standard error into `stderr_file`; a launch failure throws
// OsError as run_tool does.
std::unique_ptr<proc::StreamingChild> start_tool_stream(const std::vector<std::string>& command,
                                                        proc::StderrFile stderr_file);

}  // namespace tvl::media
