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

// A key that must be there (the message is what a missing key reads as).
const Json& required(const Json& obj, const char* key) {
  if (!obj.is_object()) throw RuntimeError(std::string("probe entry is not an object (reading '") + key + "')");
  auto it = obj.find(key);
  if (it == obj.end()) throw RuntimeError(std::string("'") + key + "'");
  return *it;
}

double to_float(const Json& v) {
  if (const std::optional<double> d = pyjson::to_float(v)) return *d;
  if (v.is_string()) throw ValueError("could not convert string to float: " + text::py_repr(v.get<std::string>()));
  throw ValueError("float() argument must be a string or a real number");
}

std::int64_t to_int(const Json& v) {
  if (const std::optional<std::int64_t> n = pyjson::to_int(v)) return *n;
  if (v.is_number_float()) {
    throw ValueError("cannot convert float " + num::py_float_repr(v.get<double>()) + " to integer");
  }
  if (v.is_string()) {
    throw ValueError("invalid literal for int() with base 10: " + text::py_repr(v.get<std::string>()));
  }
  throw ValueError("int() argument must be a string or a real number");
}

// The first stream of a kind; every stream examined must carry "codec_type".
const Json* first_stream(const Json& streams, std::string_view kind) {
  for (const auto& s : streams) {
    const Json& type = required(s, "codec_type");
    if (type.is_string() && type.get_ref<const std::string&>() == kind) return &s;
  }
  return nullptr;
}

std::string exit_failure(const std::vector<std::string>& argv, int status) {
  if (status < 0) {
    const char* name = ::sigabbrev_np(-status);
    std::string sig = name ? std::string("<Signals.SIG") + name + ": " + std::to_string(-status) + ">"
                           : "unknown signal " + std::to_string(-status);
    return "Command '" + py_repr_argv(argv) + "' died with " + sig + ".";
  }
  return "Command '" + py_repr_argv(argv) + "' returned non-zero exit status " +
         std::to_string(status) + ".";
}

// An outside path handed to ffmpeg/ffprobe: in absolute form, so that a
// name beginning with "-" is not read as an option and one holding ":" (for
// example "concat:a|b" or "http://...") is not read as a protocol.
std::string path_argument(const std::string& path) { return paths::abspath(path); }

// Runs one tool step into `run`; the failure result when it cannot be
// started (its OS error text) or exits non-zero, none when it succeeded.
std::optional<Json> run_step(const std::vector<std::string>& argv, proc::Output stdout_mode,
                             proc::Output stderr_mode, proc::RunResult& run) {
  proc::RunOptions opts;
  opts.stdout_mode = stdout_mode;
  opts.stderr_mode = stderr_mode;
  try {
    run = media::run_tool(argv, opts);
  } catch (const OsError& e) {
    return runtime::failure_result(e.what());
  }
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
    const std::vector<std::string> argv = media::tool_command(
        media::Tool::Ffprobe,
        {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", fs::checked_input_path(*file_path)});
    proc::RunResult run;
    if (auto failure = run_step(argv, proc::Output::Capture, proc::Output::Inherit, run)) return *std::move(failure);
    if (!text::is_valid_utf8(run.stdout_text)) {
      return runtime::failure_result("'utf-8' codec can't decode the ffprobe output");
    }
    Json doc = pyjson::loads(run.stdout_text);
    const Json& streams = required(doc, "streams");
    if (!streams.is_array()) throw RuntimeError("'streams' is not a list");
    const Json* video = first_stream(streams, "video");
    const Json* audio = first_stream(streams, "audio");
    const Json& format = required(doc, "format");
    if (!format.is_object()) throw RuntimeError("'format' is not an object");

    Json info = Json::object();
    auto dur = format.find("duration");
    info["duration"] = dur == format.end() ? 0.0 : to_float(*dur);
    if (video) {
      info["width"] = to_int(required(*video, "width"));
      info["height"] = to_int(required(*video, "height"));
      info["video_codec"] = required(*video, "codec_name");
    } else {
      info["width"] = 0;
      info["height"] = 0;
      info["video_codec"] = nullptr;
    }
    info["audio_codec"] = audio ? required(*audio, "codec_name") : Json(nullptr);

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
    const std::string input_abs = fs::checked_input_path(*input_path);
    fs::prepare_output_target(*output_path);
    // The encode goes to a temporary file beside the output, renamed over it
    // on success: a cancelled or failed run leaves an earlier output whole.
    const std::string output_abs = path_argument(*output_path);
    const std::string output_dir = paths::dirname(output_abs);
    std::string temporary_path;
    try {
      temporary_path = fs::make_temp_file(output_dir, "._tvl_transcode_" + std::to_string(::getpid()) + "_",
                                          paths::splitext(output_abs).second);
    } catch (const std::system_error& e) {
      return runtime::failure_result(os_error_text(e, os_error_filename(e, output_dir)));
    }
    cleanup::TempFileGuard temporary(temporary_path);
    const std::vector<std::string> argv = media::tool_command(
        media::Tool::Ffmpeg, {"-y", "-i", input_abs, "-c:v", "libx264", "-preset", "veryfast",
                              "-crf", "23", "-c:a", "aac", "-b:a", "128k", temporary.path()});
    proc::RunResult run;
    if (auto failure = run_step(argv, proc::Output::Discard, proc::Output::Discard, run)) return *std::move(failure);
    ::chmod(temporary.path().c_str(), static_cast<mode_t>(fs::default_file_mode()));
    if (std::rename(temporary.path().c_str(), output_abs.c_str()) != 0) {
      const int err = errno;
      return runtime::failure_result(os_error_text(err, temporary.path(), output_abs));
    }
    temporary.release();
    Json result = Json::object();
    result["success"] = true;
    result["output"] = *output_path;
    return result;
  } catch (const std::exception& e) {
    return runtime::failure_result(e.what());
  } catch (...) {
    return runtime::failure_result("unknown error");
  }
}

}  // namespace tvl::media
