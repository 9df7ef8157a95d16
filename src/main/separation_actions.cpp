/*
 * Splits an audio or video file into vocals and accompaniment and answers with JSON. A video first
 * has its audio extracted to a cache entry named after its path, while another input goes to the
 * separator as it is. The separator gets the same cache folder as its output folder, and
 * exceptions from any of these steps are turned into the answer in one place.
 */
#include "main/separation_actions.hpp"

#include <system_error>

#include "media/audio_extraction.hpp"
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

// Expects the extension with its dot and already lower-cased, as separate() passes it.
bool is_video_extension(const std::string& extension) {
  for (const char* e : {".mp4", ".mkv", ".avi", ".mov", ".flv"})
    if (extension == e) return true;
  return false;
}

// The video's audio as AAC in the cache entry, written under a temporary
// name and renamed, so that a failed run leaves no entry behind.
void extract_audio(const std::string& input, const std::string& entry) {
  media::ExtractedAudio extracted(
      {input, entry, "." + paths::basename(entry) + ".", ".m4a", proc::Output::Capture, 200});
  // The exit code must be checked before publish(), or the output of a failed run would take the
  // entry's name. A video without an audio track gets its own message.
  if (extracted.run().exit_code != 0) {
    if (extracted.found_no_stream()) throw RuntimeError("视频文件没有音频轨道，无法进行人声分离。");
    throw RuntimeError(extracted.failure_text());
  }
  // A nonzero return is the system error number of the failed step.
  if (const int err = extracted.publish()) throw OsError(err, os_error_text(err, extracted.path(), entry));
}

Json separate(const Options& options) {
  const bool use_gpu = text::lower(options.vocal_sep_gpu) == "true";
  // An empty --output counts as not given and selects the runtime folder.
  const std::string cache_dir = options.output && !options.output->empty()
                                    ? paths::join(*options.output, ".cache")
                                    : runtime::runtime_directory(".cache");
  fs::make_dirs(cache_dir);
  if (!options.input) throw ValueError("expected str, bytes or os.PathLike object, not NoneType");
  const std::string& input = *options.input;
  const std::string extension = text::ascii_lower(paths::splitext(paths::basename(input)).second);
  // Stays the input path unless the input is a video, so "original_audio" names either the user's
  // file or the cache entry.
  std::string audio = input;
  if (is_video_extension(extension)) {
    audio = paths::join(cache_dir, separation_cache_entry_name(input));
    const auto st = fs::stat(audio);
    // A non-empty entry from an earlier run is reused and extraction is skipped; a missing or
    // zero-byte one is made anew.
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
  // The path is made absolute before hashing, so a relative and an absolute spelling of one path
  // share an entry.
  return crypto::md5_hex(paths::abspath(input_path)) + ".m4a";
}

Json action_vocal_separation(const Options& options) {
  try {
    // Folder creation, a missing input, extraction and separation all fail through this one
    // handler; an exception not derived from std::exception passes on to the caller.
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
