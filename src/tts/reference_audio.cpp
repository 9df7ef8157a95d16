/*
 * Prepares audio through ffmpeg and judges each result by the exit status and then by the size of
 * the file. Cutting and lengthening catch errors, log them and answer false, whereas
 * header_duration and convert_mp3_to_wav let them reach the caller. Lengthening measures the clip
 * first, loops it into a temporary sibling and renames that over the clip, so the original stays
 * in place until a valid replacement exists.
 */
#include "tts/reference_audio.hpp"

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "media/render_constants.hpp"
#include "media/tools.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "tts/contracts.hpp"

namespace tvl::tts {
namespace {

// Runs ffmpeg with its output discarded; returns the exit status.
int run_ffmpeg(const std::vector<std::string>& args) {
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Discard;
  options.stderr_mode = proc::Output::Discard;
  return media::run_tool(media::tool_command(media::Tool::Ffmpeg, args), options).exit_code;
}

void run_ffmpeg_checked(const std::vector<std::string>& args) {
  const int status = run_ffmpeg(args);
  if (status != 0) throw RuntimeError("ffmpeg exited with status " + std::to_string(status));
}

}  // namespace

// A missing file gives false. At 24000 Hz, 16-bit mono, a second is 48000 bytes, so the limit is
// about 0.02 s of sound and a WAV with nothing but its header fails.
bool is_valid_output(const std::string& path) {
  const auto st = fs::stat(path);
  return st && st->size > 1000;
}

double header_duration(const std::string& path) {
  SF_INFO info{};
  SNDFILE* handle = sf_open(fs::c_path(path), SFM_READ, &info);
  if (!handle) throw RuntimeError("Error opening '" + path + "': " + std::string(sf_strerror(nullptr)));
  sf_close(handle);
  // Checked before the division below, which works in doubles to keep fractions: 36000 frames at
  // 24000 Hz are 1.5 s.
  if (info.samplerate <= 0) throw RuntimeError("Error opening '" + path + "': invalid sample rate");
  return static_cast<double>(info.frames) / static_cast<double>(info.samplerate);
}

bool extract_reference_audio(const std::string& video_path, const CueTime& start, const CueTime& duration,
                             const std::string& output_path) {
  try {
    const double d = duration.to_float();
    if (d <= 0) return false;
    // -ss and -t stand before -i, so they apply to the input: ffmpeg seeks to the start and reads
    // only `d` seconds from there.
    const int status = run_ffmpeg({"-y", "-ss", start.text(), "-t", num::py_float_repr(d), "-i", fs::checked_input_path(video_path),
                                   "-vn", "-acodec", "pcm_s16le", "-ar", "24000", "-ac", "1", paths::abspath(output_path)});
    if (status != 0) throw RuntimeError("ffmpeg exited with status " + std::to_string(status));
    return is_valid_output(output_path);
  } catch (const std::exception& e) {
    log_line("[ExtractRef] Error: " + std::string(e.what()));
    return false;
  }
}

std::string repeated_temp_path(const std::string& audio_path) {
  // Clips in one folder that differ only in extension share this name, so they must not be
  // lengthened at the same time.
  return paths::splitext(audio_path).first + "_repeated_temp.wav";
}

bool ensure_reference_min_duration(const std::string& audio_path, double min_duration) {
  std::optional<std::string> temp;
  bool answer = false;
  try {
    const double current = header_duration(audio_path);
    if (current <= 0) return false;
    // With a minimum of 0.3, a clip of 0.295 s passes as it is, while one of 0.25 s is looped.
    if (current + 0.01 >= min_duration) return true;
    temp = repeated_temp_path(audio_path);
    // The loop is endless, so the -t after the input is what ends the run: 0.25 s becomes 0.3 s by
    // adding the clip's first 0.05 s.
    run_ffmpeg_checked({"-y", "-stream_loop", "-1", "-i", paths::abspath(audio_path), "-t",
                        num::py_float_repr(min_duration), "-acodec", "pcm_s16le", "-ar", "24000", "-ac", "1",
                        paths::abspath(*temp)});
    if (is_valid_output(*temp)) {
      if (std::rename(temp->c_str(), audio_path.c_str()) != 0) {
        throw OsError(errno, os_error_text(errno, *temp, audio_path));
      }
      answer = true;
    }
  } catch (const std::exception& e) {
    log_line("[ExtractRef] Error extending reference inside cue boundary: " + std::string(e.what()));
    answer = false;
  }
  // After a successful rename the temporary path is gone, so this removes only what a failed or
  // undersized run left behind.
  if (temp && paths::exists(*temp)) fs::remove_file(*temp);
  return answer;
}

bool convert_mp3_to_wav(const std::string& src_path, const std::string& dst_path) {
  run_ffmpeg_checked({"-y", "-i", paths::abspath(src_path), "-acodec", "pcm_s16le", "-ar", "24000", "-ac", "1",
                      paths::abspath(dst_path)});
  // An exit status of 0 is not enough: a run that wrote next to nothing gives false and does not
  // throw.
  return is_valid_output(dst_path);
}

}  // namespace tvl::tts
