#pragma once
// Entry point of cloud speech recognition: checks the source language,
// extracts a video's audio into the recognition audio cache (M4A named by the
// video's path, size and modification time; written under a temporary name
// and renamed, so a partial extraction never becomes an entry), optionally
// recognises the separated vocals instead, and hands the audio to the cloud's
// own engine (Chinese sources) or to Deepgram.
//
// Action thread only. Every failure is raised with its user-facing message.
#include <functional>
#include <optional>
#include <string>

#include "platform/pyjson.hpp"

namespace tvl::asr {

inline constexpr std::uint64_t ASR_CACHE_MIN_BYTES = 10240;

// Vocal separation as recognition uses it: (input, output folder, use_gpu) ->
// a map with "vocals" (required) and "instrumental" (may be absent). Throws
// with its message on failure.
using VocalSeparator = std::function<Json(const std::string& input, const std::string& output_dir, bool use_gpu)>;
// Installs the separator (the program does this at start-up; tests too);
// an empty one puts the default back. Without one, a separation request fails with "Vocal separation is not part
// of this build yet" and recognition goes on with the original audio.
void set_vocal_separator(VocalSeparator separator);

struct AsrRequest {
  std::string audio_path;
  std::string engine = "auto";
  std::optional<std::string> output_dir;
  Json language = "Chinese (Mandarin, Mainland)";  // a display name; null or non-text fails
  bool smart_format = true;
  bool utterances = true;
  bool paragraphs = true;
  bool diarize = true;
  std::int64_t speaker_count = 0;  // accepted, not used
  std::string keywords;
  // vocal_separation (false), vocal_sep_gpu (true), token (null) and the
  // usage options.
  Json extra = Json::object();
};

// A list of cues, or {"segments", "bgm_path", "vocals_path",
// "original_audio_path"} when separated vocals with an instrumental track
// were recognised.
Json run_asr(const AsrRequest& request);

// The cache file of a video: MD5 of "abspath|size|mtime_ns" + ".m4a".
std::string asr_cache_name(const std::string& video_path, std::uint64_t size, std::int64_t mtime_ns);

}  // namespace tvl::asr
