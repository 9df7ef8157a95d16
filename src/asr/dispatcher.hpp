#pragma once
// Entry point of cloud speech recognition: checks the source language,
// extracts a video's audio into the recognition audio cache (M4A named by the
// video's path, size and modification time; written under a temporary name
// and renamed, so a partial extraction never becomes an entry), optionally
// recognises the separated vocals instead, and hands the audio to the engine
// that cloud_engine_config chooses (the cloud's own engine for Chinese
// sources, else Deepgram).
//
// Action thread only. Every failure is raised with its user-facing message.
#include <cstdint>
#include <string>

#include "asr/request.hpp"

namespace tvl::asr {

inline constexpr std::uint64_t ASR_CACHE_MIN_BYTES = 10240;

// Cloud recognition of a request, made with the vocal separation it uses.
// Without a separator a separation request fails with "Vocal separation is
// not part of this build yet" and recognition goes on with the original
// audio.
class CloudRecogniser : public Recogniser {
 public:
  explicit CloudRecogniser(separation::Separator separator = {});
  // The engine's cues; with the tracks when separated vocals with an
  // instrumental track were recognised.
  AsrResult recognise(const RecognitionRequest& request) override;

 private:
  separation::Separator separator_;
};

// The cache file of a video: MD5 of "abspath|size|mtime_ns" + ".m4a".
std::string asr_cache_name(const std::string& video_path, std::uint64_t size, std::int64_t mtime_ns);

}  // namespace tvl::asr
