/*
 * Runs one recognition from input file to cues. The language is checked first, then a video is
 * reduced to a cached audio file, the vocals are optionally separated, and the resulting path goes
 * to the engine chosen from the request. Separation is best effort: when it fails, the original
 * audio is used, while failures in the other steps end the call.
 */
#include "asr/dispatcher.hpp"

#include <cerrno>
#include <exception>
#include <utility>

#include "asr/engine.hpp"
#include "asr/records.hpp"
#include "media/audio_extraction.hpp"
#include "runtime/log_tee.hpp"
#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "runtime/runtime_paths.hpp"

namespace tvl::asr {
namespace {

separation::SeparationResult separation_missing(const separation::SeparationConfig&, const std::string&) {
  throw RuntimeError("Vocal separation is not part of this build yet");
}

// Judged by the extension alone, in any letter case. Other files are passed on as audio without
// being opened here.
bool is_video(const std::string& path) {
  const std::string ext = text::ascii_lower(paths::splitext(path).second);
  return ext == ".mp4" || ext == ".mkv" || ext == ".avi" || ext == ".mov" || ext == ".flv";
}

// A missing and an empty output_dir are treated alike and lead to the runtime's own cache
// directory.
std::string cache_folder(const std::optional<std::string>& output_dir) {
  const std::string folder = (output_dir && !output_dir->empty()) ? paths::join(*output_dir, ".cache")
                                                                 : runtime::runtime_directory(".cache");
  try {
    fs::make_dirs(folder);
  } catch (const std::system_error& e) {
    throw OsError(e.code().value(), os_error_text(e, os_error_filename(e, folder)));
  }
  return folder;
}

// Used both for existing entries and for fresh extractions, so what one run publishes meets the
// test the next run applies. A file of 10239 bytes fails, one of 10240 passes.
bool valid_cache_file(const std::string& path) {
  const auto st = fs::stat(path);
  return st && st->is_regular && st->size >= ASR_CACHE_MIN_BYTES;
}

// Extracts the video's audio beside the cache entry and moves it into place
// once the run has succeeded with a usable file.
void extract_audio(const std::string& video, const std::string& cache_path) {
  runtime::print_line("🎩 Extracting M4A audio for ASR...");
  media::ExtractedAudio extracted({video, cache_path, paths::basename(cache_path) + ".", ".part.m4a"});
  if (extracted.run().exit_code != 0) {
    // Tested before the general failure because the user can act on it by choosing another video.
    if (extracted.found_no_stream()) {
      throw RuntimeError("视频文件没有音频轨道，无法进行语音识别。请确认所选视频包含音频轨道后重试。");
    }
    throw RuntimeError(extracted.failure_text());
  }
  // A zero exit code is not enough: the size is checked before publishing, so a stub never takes
  // the entry's name.
  if (!valid_cache_file(extracted.path())) {
    throw RuntimeError("Audio extraction produced an invalid file (size too small): " + cache_path);
  }
  // publish returns an error number, with 0 for success; the message names both the temporary and
  // the final path.
  if (const int err = extracted.publish()) throw OsError(err, os_error_text(err, extracted.path(), cache_path));
}

// The recognition audio of the input: the cached extraction of a video, else
// the file itself.
std::string recognition_audio(const std::string& input, const std::string& folder) {
  if (!is_video(input)) return input;
  const auto st = fs::stat(input);
  if (!st) throw OsError(ENOENT, os_error_text(ENOENT, input));
  // Size and modification time are part of the name, so an edited video gets a new entry and the
  // old one is no longer matched.
  const std::string cache_path = paths::join(folder, asr_cache_name(input, st->size, st->mtime_ns));
  // An entry that is present but too small is extracted again, not reused.
  if (!valid_cache_file(cache_path)) extract_audio(input, cache_path);
  return cache_path;
}

// The audio to recognise and its accompaniment; instrumental is empty when the original audio is
// used instead.
struct Separated {
  std::string audio;
  std::string instrumental;
};

// Raises only when the original audio is unusable as well. Standard exceptions from the separator
// are printed and answered with the original file.
Separated separate(const separation::Separator& separator, const std::string& audio, const std::string& folder,
                   bool use_gpu) {
  try {
    separation::SeparationResult result = separator(vocal_separation_config(folder, use_gpu), audio);
    // Thrown inside the try on purpose of control flow: a result without vocals takes the same
    // fallback as a failed separation.
    if (result.vocals.empty()) throw RuntimeError("vocal separation returned no vocals track");
    Separated out{std::move(result.vocals), std::move(result.instrumental)};
    runtime::print_line("🎵 人声分离完成，使用纯人声进行转录");
    return out;
  } catch (const std::exception& e) {
    runtime::print_line(std::string("⚠️ 人声分离失败，使用原始音频继续: ") + text::one_line(e.what()));
  }
  // The original is checked only on this path, before it stands in for the vocals; a missing file
  // and one below 10240 bytes are both refused.
  const auto st = fs::stat(audio);
  if (!st || st->size < ASR_CACHE_MIN_BYTES) {
    throw RuntimeError("音频文件无效或已损坏（路径: " + audio + "，大小: " +
                       (st ? std::to_string(st->size) : std::string("文件不存在")) + " 字节）。 请重新选择视频文件后重试。");
  }
  return Separated{audio, ""};
}

}  // namespace

// An empty separator is replaced by one that throws, so separate can call it without a test and
// its fallback does the rest.
CloudRecogniser::CloudRecogniser(separation::Separator separator)
    : separator_(separator ? std::move(separator) : separation::Separator(separation_missing)) {}

std::string asr_cache_name(const std::string& video_path, std::uint64_t size, std::int64_t mtime_ns) {
  // The path is made absolute first, so relative and absolute spellings of one video share an
  // entry. The hashed text looks like "/v/a.mp4|2048|17".
  return crypto::md5_hex(paths::abspath(video_path) + "|" + std::to_string(size) + "|" + std::to_string(mtime_ns)) +
         ".m4a";
}

AsrResult CloudRecogniser::recognise(const RecognitionRequest& request) {
  // Comes before any file work, so an unsupported language leaves no cache folder or extraction
  // behind.
  if (!request.language || !language_code(*request.language)) throw RuntimeError(std::string(ASR_SOURCE_LANGUAGE_ERROR));
  const std::string& language = *request.language;
  const std::string folder = cache_folder(request.output_dir);

  std::string audio = recognition_audio(request.input_path, folder);
  // Kept aside because audio may be replaced by the vocals below, while the tracks need both
  // paths.
  const std::string original_audio = audio;
  std::string instrumental;
  if (request.vocal_separation) {
    Separated separated = separate(separator_, audio, folder, request.vocal_sep_gpu);
    audio = separated.audio;
    instrumental = separated.instrumental;
  }

  const EngineConfig config = cloud_engine_config(request, language);
  runtime::print_line("🤖 Dispatching ASR to engine: " + text::one_line(engine_name(config.vendor)) +
             " (language: " + text::one_line(language) + ")");
  AsrResult result;
  result.segments = make_engine(config)->transcribe(audio);
  // After a failed separation instrumental is empty, so no tracks are reported. They are also left
  // out when separation gave vocals but no accompaniment.
  if (request.vocal_separation && !instrumental.empty() && result.segments.is_array()) {
    result.tracks = RecognisedTracks{instrumental, audio, original_audio};
  }
  return result;
}

}  // namespace tvl::asr
