#include "main/separation_actions.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "media/tools.hpp"
#include "runtime/log_tee.hpp"
#include "main/dispatch.hpp"
#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "runtime/runtime_paths.hpp"
#include "separation/vocal_separation.hpp"

namespace tvl::main {
namespace {

bool is_video_extension(const std::string& extension) {
  for (const char* e : {".mp4", ".mkv", ".avi", ".mov", ".flv"})
    if (extension == e) return true;
  return false;
}

// The video's audio as AAC in the cache entry, written under a temporary
// name and renamed, so that a failed run leaves no entry behind.
void extract_audio(const std::string& input, const std::string& entry) {
  const std::string source = fs::checked_input_path(input);
  const std::string staged =
      fs::make_temp_file(paths::dirname(entry), "." + paths::basename(entry) + ".", ".m4a");
  const std::vector<std::string> argv = media::tool_command(
      media::Tool::Ffmpeg, {"-y", "-i", source, "-vn", "-c:a", "aac", "-b:a", "128k", paths::abspath(staged)});
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Discard;
  options.stderr_mode = proc::Output::Capture;
  options.stderr_tail_lines = 200;
  proc::RunResult result;
  try {
    result = media::run_tool(argv, options);
  } catch (...) {
    fs::remove_file(staged);
    throw;
  }
  if (result.exit_code != 0) {
    fs::remove_file(staged);
    const std::string err = text::sanitize_utf8(result.stderr_text);
    if (err.find("does not contain any stream") != std::string::npos ||
        err.find("Output file #0 does not contain") != std::string::npos)
      throw RuntimeError("视频文件没有音频轨道，无法进行人声分离。");
    throw RuntimeError("音频提取失败 (exit " + std::to_string(result.exit_code) + "):\n" +
                       text::last_lines_keeping_os_error(text::strip(err), 6));
  }
  if (::rename(staged.c_str(), entry.c_str()) != 0) {
    const int errno_value = errno;
    fs::remove_file(staged);
    throw OsError(errno_value, os_error_text(errno_value, staged, entry));
  }
}

Json separate(const Options& options) {
  const bool use_gpu = text::lower(options.vocal_sep_gpu) == "true";
  const std::string cache_dir = options.output && !options.output->empty()
                                    ? paths::join(*options.output, ".cache")
                                    : runtime::runtime_directory(".cache");
  fs::make_dirs(cache_dir);
  if (!options.input) throw ValueError("expected str, bytes or os.PathLike object, not NoneType");
  const std::string& input = *options.input;
  const std::string extension = text::ascii_lower(paths::splitext(paths::basename(input)).second);
  std::string audio = input;
  if (is_video_extension(extension)) {
    audio = paths::join(cache_dir, separation_cache_entry_name(input));
    const auto st = fs::stat(audio);
    if (!st || st->size == 0) extract_audio(input, audio);
  }
  separation::SeparationConfig config;
  config.use_gpu = use_gpu;
  config.output_dir = cache_dir;
  const separation::SeparationResult r = separation::make_vocal_separator(std::move(config))->separate(audio);
  Json result = Json::object();
  result["success"] = true;
  result["vocals"] = r.vocals;
  result["instrumental"] = r.instrumental;
  result["original_audio"] = audio;
  result["duration_sec"] = r.duration_sec;
  result["device"] = r.device;
  result["elapsed_sec"] = r.elapsed_sec;
  return result;
}

}  // namespace

std::string separation_cache_entry_name(const std::string& input_path) {
  return crypto::md5_hex(paths::abspath(input_path)) + ".m4a";
}

Json action_vocal_separation(const Options& options) {
  try {
    return separate(options);
  } catch (const std::exception& e) {
    runtime::print_err_line("Traceback (most recent call last):");
    runtime::print_err_line(error_trace(e));
    Json result = Json::object();
    result["success"] = false;
    result["error"] = e.what();
    return result;
  }
}

}  // namespace tvl::main
