/*
 * Turns an ffprobe report into a small JSON summary, and drives one ffmpeg encode, with a JSON
 * object as the answer in both cases. For the summary, a set of wording callbacks goes into the
 * probe; some throw and some only supply message text, and the entry function's catch blocks turn
 * what was thrown into a failure result. The encode instead passes an ordinary tool failure back
 * as an optional result, so exceptions are left for path checks and the unexpected. Both routes
 * describe a failed command with the same text builder. Nothing is kept here between calls.
 */
#include "media/video_analysis.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "media/media_report.hpp"
#include "media/tools.hpp"
#include "platform/cleanup.hpp"
#include "platform/fs.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"
#include "runtime/result.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::media {
namespace {

// A negative status stands for the signal that ended the child: -9 gives "died with
// <Signals.SIGKILL: 9>.", while 1 gives "returned non-zero exit status 1."
std::string exit_failure(const std::vector<std::string>& argv, int status) {
  if (status < 0) {
    // The abbreviation comes without its "SIG" prefix, which is added below, and is null for a
    // number that names no signal.
    const char* name = ::sigabbrev_np(-status);
    std::string sig = name ? std::string("<Signals.SIG") + name + ": " + std::to_string(-status) + ">"
                           : "unknown signal " + std::to_string(-status);
    return "Command '" + py_repr_argv(argv) + "' died with " + sig + ".";
  }
  return "Command '" + py_repr_argv(argv) + "' returned non-zero exit status " +
         std::to_string(status) + ".";
}

// int()'s refusal as the analysis has always put it.
std::string analysis_int_error(const Json& v) {
  if (v.is_number_float()) return "cannot convert float " + num::py_float_repr(v.get<double>()) + " to integer";
  if (v.is_string()) return "invalid literal for int() with base 10: " + text::py_repr(v.get<std::string>());
  return "int() argument must be a string or a real number";
}

// The analysis probe: the quiet command line, the command's exit named as
// Python's subprocess names it, and its own words for the report's refusals.
ProbeWording analysis_probe_wording() {
  ProbeWording wording;
  wording.quiet = true;
  // Throwing here ends the probe, so analyze_video never goes on to read a report from a failed
  // command.
  wording.refused = [](const std::vector<std::string>& argv, const proc::RunResult& run) {
    throw RuntimeError(exit_failure(argv, run.exit_code));
  };
  wording.not_utf8 = [](const std::string&) { throw RuntimeError("'utf-8' codec can't decode the ffprobe output"); };
  wording.reading.not_object = [](const Json&, std::string_view key) {
    return "probe entry is not an object (reading '" + std::string(key) + "')";
  };
  wording.reading.not_float = report_float_error;
  wording.reading.not_int = analysis_int_error;
  return wording;
}

// An outside path handed to ffmpeg/ffprobe: in absolute form, so that a
// name beginning with "-" is not read as an option and one holding ":" (for
// example "concat:a|b" or "http://...") is not read as a protocol.
std::string path_argument(const std::string& path) { return paths::abspath(path); }

// Runs one tool step into `run`; the failure result when it cannot be
// started (its OS error text) or exits non-zero, none when it succeeded.
std::optional<Json> run_step(const std::vector<std::string>& argv, proc::Output stdout_mode,
                             proc::Output stderr_mode, proc::RunResult& run) {
  // Only a launch failure is caught in this function; any other exception passes to the caller's
  // own handlers.
  proc::RunOptions opts;
  opts.stdout_mode = stdout_mode;
  opts.stderr_mode = stderr_mode;
  try {
    run = media::run_tool(argv, opts);
  } catch (const OsError& e) {
    return runtime::failure_result(e.what());
  }
  // run_tool may have turned an ffmpeg exit of 0 into 1 after a failed write, so a cut output is
  // also refused here, even with stderr discarded.
  if (run.exit_code != 0) return runtime::failure_result(exit_failure(argv, run.exit_code));
  return std::nullopt;
}


}  // namespace

std::string py_repr_argv(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += text::py_repr(argv[i]);
  }
  out += "]";
  return out;
}

Json analyze_video(const std::optional<std::string>& file_path) {
  try {
    if (!file_path) return runtime::failure_result("No input file given (--input).");
    const MediaReport report = probe_media(*file_path, analysis_probe_wording());
    // Either pointer is null when the report has no stream of that kind, and the fields below then
    // take their defaults.
    const Json* video = report.first_stream("video");
    const Json* audio = report.first_stream("audio");
    const Json& format = report.format();
    if (!format.is_object()) throw RuntimeError("'format' is not an object");

    Json info = Json::object();
    // A missing duration counts as 0.0, but one that is present and cannot be read as a number
    // goes through the report's refusal wording.
    info["duration"] = format.contains("duration") ? report.seconds(format, "duration") : 0.0;
    if (video) {
      info["width"] = report.whole(*video, "width");
      info["height"] = report.whole(*video, "height");
      info["video_codec"] = report.member(*video, "codec_name");
    } else {
      // A file without video still succeeds, with size 0 x 0 and a null codec.
      info["width"] = 0;
      info["height"] = 0;
      info["video_codec"] = nullptr;
    }
    info["audio_codec"] = audio ? report.member(*audio, "codec_name") : Json(nullptr);

    Json result = Json::object();
    result["success"] = true;
    result["info"] = std::move(info);
    return result;
  } catch (const std::exception& e) {
    return runtime::failure_result(e.what());
  } catch (...) {
    return runtime::failure_result("unknown error");
  }
}

Json transcode_video(const std::optional<std::string>& input_path,
                     const std::optional<std::string>& output_path) {
  try {
    if (!input_path) return runtime::failure_result("No input file given (--input).");
    if (!output_path) return runtime::failure_result("No output file given (--output).");
    runtime::debug_log("Transcoding " + text::one_line(*input_path) + " to " + text::one_line(*output_path) + " (H.264)...");
    // The input is checked before the output target is prepared, so a refused input ends the call
    // with the output side untouched.
    const std::string input_abs = fs::checked_input_path(*input_path);
    fs::prepare_output_target(*output_path);
    // The encode goes to a temporary file beside the output, renamed over it
    // on success: a cancelled or failed run leaves an earlier output whole.
    const std::string output_abs = path_argument(*output_path);
    // The temporary file shares the output's directory because rename() cannot move a file across
    // file systems.
    const std::string output_dir = paths::dirname(output_abs);
    std::string temporary_path;
    try {
      // The output's extension is kept, for example ".mp4" for "out.mp4", since ffmpeg picks the
      // container format from the name it writes to.
      temporary_path = fs::make_temp_file(output_dir, "._tvl_transcode_" + std::to_string(::getpid()) + "_",
                                          paths::splitext(output_abs).second);
    } catch (const std::system_error& e) {
      return runtime::failure_result(os_error_text(e, os_error_filename(e, output_dir)));
    }
    // The guard holds the temporary file through each early return below, until release().
    cleanup::TempFileGuard temporary(temporary_path);
    const std::vector<std::string> argv = media::tool_command(
        media::Tool::Ffmpeg, {"-y", "-i", input_abs, "-c:v", "libx264", "-preset", "veryfast",
                              "-crf", "23", "-c:a", "aac", "-b:a", "128k", temporary.path()});
    proc::RunResult run;
    if (auto failure = run_step(argv, proc::Output::Discard, proc::Output::Discard, run)) return *std::move(failure);
    ::chmod(temporary.path().c_str(), static_cast<mode_t>(fs::default_file_mode()));
    // The file mode is set before this step, so the output does not first appear under its final
    // name with the temporary file's mode.
    if (std::rename(temporary.path().c_str(), output_abs.c_str()) != 0) {
      // errno is saved at once, because building the message could overwrite it.
      const int err = errno;
      return runtime::failure_result(os_error_text(err, temporary.path(), output_abs));
    }
    // Released only after the rename has succeeded: the temporary name no longer belongs to this
    // run's file.
    temporary.release();
    Json result = Json::object();
    result["success"] = true;
    // The caller gets the path as it was given, not the absolute form used for the encode.
    result["output"] = *output_path;
    return result;
  } catch (const std::exception& e) {
    return runtime::failure_result(e.what());
  } catch (...) {
    return runtime::failure_result("unknown error");
  }
}

}  // namespace tvl::media
