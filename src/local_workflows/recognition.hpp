#pragma once
// Local recognition: the audio to upload (a video's audio track extracted
// once into the local recognition cache, a recording as it is, optionally
// the separated vocals), transcribed by the local provider's engine.
//
// Calls none of the cloud recognition routines. Main thread only: at most
// one ffmpeg child at a time, waited for without a time limit (stdin is
// /dev/null, its output is discarded). The cache has no lock of its own; an
// entry only ever appears complete (extracted under a temporary name that
// keeps ".m4a" and renamed after a successful run), so processes that
// prepare the same video at once never see a partial file.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "asr/engine.hpp"
#include "asr/request.hpp"
#include "platform/pyjson.hpp"

namespace tvl::local_workflows {

// The file-name suffixes of a video (compared in lower case).
inline constexpr const char* VIDEO_EXTENSIONS[] = {".mp4", ".mov", ".avi", ".flv", ".mkv", ".webm"};
// Smallest cache entry that counts as usable, in bytes.
inline constexpr unsigned long long LOCAL_ASR_CACHE_MIN_BYTES = 10240;

bool is_local_asr_video(const std::string& path);

// output_dir/.cache for a non-empty output folder, else the system temporary
// folder/Tovalin/asr_cache (not created here).
std::string local_asr_cache_dir(const std::optional<std::string>& output_dir);

// First 24 hex digits of SHA-256("<resolved path>|<size>|<mtime ns>");
// throws the file-system error when the file cannot be examined.
std::string local_asr_fingerprint(const std::string& path);

struct LocalAsrAudio {
  std::string audio_path;           // the file to upload
  std::string original_audio_path;  // the audio before separation: the cache entry of a video, else the input
  // Where the separated tracks are, when the separated vocals are the upload
  // (the instrumental null when the separation named none).
  std::optional<asr::RecognisedTracks> tracks;
};

// The file to upload and where the separated tracks are; `separator` does
// the separation (an empty one fails every separation request). Throws
// LocalProviderError("LOCAL_INPUT_INVALID", ...) for a missing input, a
// failed extraction, a failed separation (the cause nested) and an empty
// result; a cache folder that cannot be made or an ffmpeg that cannot be
// started pass on as their own errors.
LocalAsrAudio prepare_local_asr_audio(const std::optional<std::string>& input_path,
                                      const std::optional<std::string>& output_dir, bool vocal_separation = false,
                                      bool vocal_sep_gpu = true, const separation::Separator& separator = {});

// Recognition in local-provider mode: the prepared audio (input, output
// folder, vocal_separation, vocal_sep_gpu of the request) transcribed by the
// local provider's engine in the request's language (the empty text when
// none). The engine is made after the audio is ready and handed to
// `on_open` before it is called, so that its owner can close it whatever
// happens; the tracks are set when separated vocals were recognised.
class LocalRecogniser : public asr::Recogniser {
 public:
  using OpenedEngine = std::function<void(std::shared_ptr<asr::TranscriptionEngine>)>;
  LocalRecogniser(std::shared_ptr<const providers::local::LocalProviderConfig> envelope,
                  separation::Separator separator, OpenedEngine on_open);
  asr::AsrResult recognise(const asr::RecognitionRequest& request) override;

 private:
  std::shared_ptr<const providers::local::LocalProviderConfig> envelope_;
  separation::Separator separator_;
  OpenedEngine on_open_;
};

}  // namespace tvl::local_workflows
