#pragma once
// Client of the cloud's own recognition engine: private upload, task submit,
// status polling (one request every 4 s, at most 240) and re-segmentation of
// the finished task's utterances into cues. Action thread only; every failure
// is raised with its message, nothing is retried.
#include <memory>
#include <string>

#include "asr/engine.hpp"

namespace tvl::asr {

inline constexpr int SORVEL_MAX_POLLS = 240;
inline constexpr double SORVEL_POLL_INTERVAL_SECONDS = 4.0;

// The engine of a validated config (token, features.diarize, usage).
std::unique_ptr<TranscriptionEngine> make_sorvel_engine(const EngineConfig& config);

// The "format" of the submit: the lower-cased extension without its dot,
// "m4a" when there is none.
std::string sorvel_audio_format(const std::string& audio_path);

}  // namespace tvl::asr
