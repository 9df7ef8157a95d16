#pragma once
// Local recognition: the audio to upload (a video's audio track extracted
// once into the local recognition cache, a recording as it is, optionally
// the separated vocals) and the language reduction of the transcription
// protocol.
//
// Calls none of the cloud recognition routines. Main thread only: at most
// one ffmpeg child at a time, waited for without a time limit (stdin is
// /dev/null, its output is discarded). The cache has no lock of its own; an
// entry only ever appears complete (extracted under a temporary name that
// keeps ".m4a" and renamed after a successful run), so processes that
// prepare the same video at once never see a partial file.
#include <optional>
#include <string>

#include "asr/dispatcher.hpp"
#include "platform/pyjson.hpp"

namespace tvl {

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

// Vocal separation as local recognition calls it: (audio, output folder,
// use_gpu) -> the separation result map ("vocals", "instrumental", ...).
// It throws on failure.
using LocalVocalSeparator = asr::VocalSeparator;
// Installs the separator (start-up does; tests too). An empty one puts the
// default back, which fails every separation request.
void set_local_vocal_separator(LocalVocalSeparator separator);

struct LocalAsrAudio {
  std::string audio_path;
  // {"bgm_path", "vocals_path", "original_audio_path"}, in that order.
  Json metadata;
};

// The file to upload and where the separated tracks are. Throws
// LocalProviderError("LOCAL_INPUT_INVALID", ...) for a missing input, a
// failed extraction, a failed separation (the cause nested) and an empty
// result; a cache folder that cannot be made or an ffmpeg that cannot be
// started pass on as their own errors.
LocalAsrAudio prepare_local_asr_audio(const std::optional<std::string>& input_path,
                                      const std::optional<std::string>& output_dir, bool vocal_separation = false,
                                      bool vocal_sep_gpu = true);

// The transcription request language when the envelope's capability leaves
// the choice open: an exact display name of the recognition language table
// becomes its code, then the base ISO 639 code of that (empty: no language
// is sent). Never throws.
std::string default_openai_asr_language(const std::string& language);

}  // namespace tvl
