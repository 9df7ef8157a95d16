/*
 * Prepares the audio for a recognition request and hands it to the local engine. A video goes
 * through a cached audio track named after a fingerprint of the file, while a recording is used in
 * place; separation may then swap the upload for the vocals. The last check looks at the file that
 * will really be uploaded, whichever way it came about. LocalRecogniser makes its engine after all
 * this, so an unusable input ends the call before an engine exists.
 */
#include "local_workflows/recognition.hpp"

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "media/audio_extraction.hpp"
#include "platform/crypto.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "providers/local/errors.hpp"

namespace tvl::local_workflows {
namespace {

// Stands in for an empty separator. It is called inside the try block of separate(), so the caller
// sees the provider error with this one nested.
separation::SeparationResult separation_missing(const separation::SeparationConfig&, const std::string&) {
  throw RuntimeError("vocal separation is not part of this build");
}

bool usable_cache_entry(const std::string& path) {
  const std::optional<fs::Stat> st = fs::stat(path);
  return st && st->is_regular && st->size >= LOCAL_ASR_CACHE_MIN_BYTES;
}

bool regular_file(const std::string& path) {
  const std::optional<fs::Stat> st = fs::stat(path);
  return st && st->is_regular;
}

// Extracts the video's audio track into `cache_path`: to a temporary name
// beside it (same ".m4a" suffix, so ffmpeg picks the same muxer), renamed
// over the cache name only after a successful run.
void extract_audio_track(const std::string& input, const std::string& cache_path) {
  // For a cache file x.m4a the temporary name starts with ".x-" and ends in ".m4a".
  media::ExtractedAudio extracted({input, cache_path, "." + paths::splitext(paths::basename(cache_path)).first + "-",
                                   ".m4a", proc::Output::Discard});
  if (extracted.run().exit_code != 0) {
    throw providers::local::LocalProviderError(providers::local::LOCAL_INPUT_INVALID, "无法从视频中提取音频。");
  }
  // A non-zero result is the error number of the failed publish step and is thrown as a system
  // error naming the cache file.
  if (const int err = extracted.publish()) throw std::system_error(err, std::generic_category(), cache_path);
}

// The separated vocals become the upload; the tracks name both files.
std::string separate(const separation::Separator& separator, const std::string& audio, const std::string& cache_dir,
                     bool use_gpu, std::optional<asr::RecognisedTracks>& tracks) {
  try {
    const separation::SeparationConfig config = asr::vocal_separation_config(cache_dir, use_gpu);
    separation::SeparationResult result = separator ? separator(config, audio) : separation_missing(config, audio);
    // A separator may return without an error and still name no file or a file that is not there.
    // The tracks are set after this check, so a failure leaves them empty.
    if (result.vocals.empty() || !regular_file(result.vocals)) {
      throw RuntimeError("vocal separation did not produce a vocals file");
    }
    const Json bgm = result.instrumental.empty() ? Json(nullptr) : Json(result.instrumental);
    tracks = asr::RecognisedTracks{bgm, result.vocals, audio};
    // Keeps its own code and message; without this branch the handler below could wrap it in the
    // general separation error.
    return result.vocals;
  } catch (const providers::local::LocalProviderError&) {
    throw;
  } catch (const std::exception&) {
    std::throw_with_nested(providers::local::LocalProviderError(providers::local::LOCAL_INPUT_INVALID, "本机人声分离失败。"));
  }
}

}  // namespace

// Goes by the suffix alone, without opening the file: "Clip.MP4" is a video, a name without a
// suffix is not.
bool is_local_asr_video(const std::string& path) {
  const std::string suffix = text::ascii_lower(paths::splitext(path).second);
  for (const char* video : VIDEO_EXTENSIONS) {
    if (suffix == video) return true;
  }
  return false;
}

std::string local_asr_cache_dir(const std::optional<std::string>& output_dir) {
  if (output_dir && !output_dir->empty()) return paths::join(*output_dir, ".cache");
  return paths::join(paths::join(fs::temp_dir(), "Tovalin"), "asr_cache");
}

std::string local_asr_fingerprint(const std::string& path) {
  // Resolving links first lets a link and its target share one cache entry. A changed size or
  // modification time gives a new name, so an outdated track is not picked up again.
  const std::string resolved = paths::realpath(paths::abspath(path));
  const std::optional<fs::Stat> st = fs::stat(resolved);
  // Relies on errno as fs::stat left it, so no other call may come between the two.
  if (!st) throw std::system_error(errno, std::generic_category(), path);
  const std::string key = resolved + "|" + std::to_string(st->size) + "|" + std::to_string(st->mtime_ns);
  return crypto::sha256_hex(key).substr(0, 24);
}

LocalAsrAudio prepare_local_asr_audio(const std::optional<std::string>& input_path,
                                      const std::optional<std::string>& output_dir, bool vocal_separation,
                                      bool vocal_sep_gpu, const separation::Separator& separator) {
  const std::string input = input_path.value_or("");
  if (input.empty() || !regular_file(input)) throw providers::local::LocalProviderError(providers::local::LOCAL_INPUT_INVALID, "待识别的媒体文件不存在。");

  const std::string cache_dir = local_asr_cache_dir(output_dir);
  fs::make_dirs(cache_dir);

  std::string audio = input;
  if (is_local_asr_video(input)) {
    audio = paths::join(cache_dir, "local_asr_" + local_asr_fingerprint(input) + ".m4a");
    // The minimum size decides about reuse, not about acceptance: a 4000-byte track is extracted
    // anew on each call, yet passes the check for an empty file below.
    if (!usable_cache_entry(audio)) extract_audio_track(input, audio);
  }

  // Both paths start out the same; separation changes audio_path and leaves original_audio_path on
  // the audio it was given.
  LocalAsrAudio prepared{audio, audio, std::nullopt};
  if (vocal_separation) prepared.audio_path = separate(separator, audio, cache_dir, vocal_sep_gpu, prepared.tracks);

  const std::optional<fs::Stat> st = fs::stat(prepared.audio_path);
  if (!st || !st->is_regular || st->size == 0) throw providers::local::LocalProviderError(providers::local::LOCAL_INPUT_INVALID, "待识别的音频文件为空或无效。");
  return prepared;
}

LocalRecogniser::LocalRecogniser(std::shared_ptr<const providers::local::LocalProviderConfig> envelope,
                                 separation::Separator separator, OpenedEngine on_open)
    : envelope_(std::move(envelope)), separator_(std::move(separator)), on_open_(std::move(on_open)) {}

asr::AsrResult LocalRecogniser::recognise(const asr::RecognitionRequest& request) {
  const LocalAsrAudio prepared = prepare_local_asr_audio(request.input_path, request.output_dir,
                                                         request.vocal_separation, request.vocal_sep_gpu, separator_);
  std::shared_ptr<asr::TranscriptionEngine> engine =
      asr::make_engine(asr::local_engine_config(envelope_, request.language.value_or("")));
  // Calling an empty std::function would throw, hence the test. The owner receives a shared
  // pointer and can keep the engine beyond this call.
  if (on_open_) on_open_(engine);
  asr::AsrResult result;
  result.segments = engine->transcribe(prepared.audio_path);
  result.tracks = prepared.tracks;
  return result;
}

}  // namespace tvl::local_workflows
