/*
 * Both run_ffmpeg_command overloads build the full argument vector and hand it to
 * run_ffmpeg_vector, which waits for the process, turns both outputs into text and throws on a
 * non-zero status. A result that is returned therefore has exit code 0. The overload without a
 * profile passes default settings, so it first refuses arguments that hold a filter marker.
 */
#include "media/ffmpeg_runner.hpp"

#include <stdexcept>

#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "platform/errors.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::media {

std::string process_output_text(std::string_view bytes) {
  const std::string decoded = text::sanitize_utf8(bytes);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const char c = decoded[i];
    if (c == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair, so that it gives one line end and not two: "a\r\nb\rc"
      // becomes "a\nb\nc". The bounds check covers a CR as the last byte.
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> ffmpeg_command_vector(const RenderSettings& render,
                                               const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = media::tool_command(media::Tool::Ffmpeg, {"-hide_banner", "-nostdin", "-y"});
  // Only the caller's arguments go through the cap; the fixed options stay in front of them.
  std::vector<std::string> capped = arguments_with_filter_thread_cap(render, arguments);
  argv.insert(argv.end(), capped.begin(), capped.end());
  return argv;
}

namespace {

FfmpegRunResult run_ffmpeg_vector(const std::vector<std::string>& argv, std::string_view label,
                                  const std::optional<std::string>& cwd) {
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Capture;
  options.stderr_mode = proc::Output::Capture;
  options.cwd = cwd;
  const proc::RunResult run = media::run_tool(argv, options);
  FfmpegRunResult result{run.exit_code, process_output_text(run.stdout_text),
                         process_output_text(run.stderr_text)};
  if (result.exit_code == 0) return result;
  // The tail is cut from the normalised text, so progress updates that end in a lone CR count as
  // separate lines among the 12.
  const std::string tail = text::last_lines_keeping_os_error(text::strip(result.stderr_text), 12);
  throw RuntimeError(std::string(label) + "失败 (exit " + std::to_string(result.exit_code) + "):\n" + tail);
}

}  // namespace

FfmpegRunResult run_ffmpeg_command(const RenderSettings& render, const std::vector<std::string>& arguments,
                                   std::string_view label, const std::optional<std::string>& cwd) {
  return run_ffmpeg_vector(ffmpeg_command_vector(render, arguments), label, cwd);
}

FfmpegRunResult run_ffmpeg_command(const std::vector<std::string>& arguments, std::string_view label,
                                   const std::optional<std::string>& cwd) {
  if (has_filter_marker(arguments)) {
    throw std::invalid_argument("a filtered ffmpeg run needs a render profile: " + std::string(label));
  }
  return run_ffmpeg_vector(ffmpeg_command_vector(RenderSettings{}, arguments), label, cwd);  // no caps apply
}

}  // namespace tvl::media
