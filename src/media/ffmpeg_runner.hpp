#pragma once
// Runs ffmpeg for one render step: fixed leading options, the filter-thread
// caps of the run's render profile, both pipes drained together, and a
// failed run turned into an error naming the step with the last 12 lines of
// ffmpeg's error output.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/render_profiles.hpp"

namespace tvl::media {

struct FfmpegRunResult {
  int exit_code = 0;
  std::string stdout_text;  // UTF-8 (invalid bytes as U+FFFD), line ends as "\n"
  std::string stderr_text;
};

// Outside bytes (child output, documents) as text: invalid UTF-8 becomes
// U+FFFD, CR LF and lone CR become LF.
std::string process_output_text(std::string_view bytes);

// The argument vector that run_ffmpeg_command starts: ffmpeg_exe(),
// "-hide_banner", "-nostdin", "-y", then arguments_with_filter_thread_cap(render, arguments).
std::vector<std::string> ffmpeg_command_vector(const RenderSettings& render, const std::vector<std::string>& arguments);

// Runs ffmpeg (no time limit) in `cwd` when given. A non-zero exit status
// (minus the signal number when killed) raises RuntimeError:
//   label + "失败 (exit " + status + "):\n" + last 12 lines of stripped stderr
//   (text::last_lines_keeping_os_error: a line naming the OS error stays).
// A child that cannot be started throws the OS error (std::system_error).
FfmpegRunResult run_ffmpeg_command(const RenderSettings& render, const std::vector<std::string>& arguments,
                                   std::string_view label, const std::optional<std::string>& cwd = std::nullopt);

// The same for a run without a filter graph (an audio conversion), which no
// render profile changes. Arguments holding a filter marker need a profile
// and are refused with std::invalid_argument before anything starts.
FfmpegRunResult run_ffmpeg_command(const std::vector<std::string>& arguments, std::string_view label,
                                   const std::optional<std::string>& cwd = std::nullopt);

}  // namespace tvl::media
