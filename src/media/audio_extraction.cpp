/*
 * Runs ffmpeg to its end inside the constructor, writing to a temporary in the entry's own
 * directory, and leaves the verdict to the caller. The caller looks at the run's status and error
 * text, then either calls publish() or lets the object go.
 */
#include "media/audio_extraction.hpp"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "media/tools.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tvl::media {

ExtractedAudio::ExtractedAudio(const AudioExtraction& extraction)
    : entry_(extraction.entry),
      input_(fs::checked_input_path(extraction.input)),
      temp_(fs::make_temp_file(paths::dirname(extraction.entry), extraction.temp_prefix, extraction.temp_suffix)) {
  // The temporary is made before ffmpeg starts, so ffmpeg needs -y to write over it.
  const std::vector<std::string> arguments = {"-y",  "-i",   input_, "-vn", "-c:a",
                                              "aac", "-b:a", "128k", paths::abspath(temp_.path())};
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Discard;
  options.stderr_mode = extraction.error_output;
  options.stderr_tail_lines = extraction.error_tail_lines;
  run_ = run_tool(tool_command(Tool::Ffmpeg, arguments), options);
}

bool ExtractedAudio::found_no_stream() const {
  const std::string err = text::sanitize_utf8(run_.stderr_text);
  return err.find("does not contain any stream") != std::string::npos ||
         err.find("Output file #0 does not contain") != std::string::npos;
}

std::string ExtractedAudio::failure_text() const {
  return "音频提取失败 (exit " + std::to_string(run_.exit_code) + "):\n" +
         text::last_lines_keeping_os_error(text::strip(text::sanitize_utf8(run_.stderr_text)), 6);
}

int ExtractedAudio::publish() {
  // Sharing the entry's directory keeps the rename within one directory; release() must wait for
  // its success, because until then the guard has to remove the file.
  if (std::rename(temp_.path().c_str(), entry_.c_str()) != 0) return errno;
  temp_.release();
  return 0;
}

}  // namespace tvl::media
