#pragma once
// Client of the cloud's own recognition engine: private upload, task submit,
// status polling (one request every 4 s, at most 240) and re-segmentation of
// the finished task's utterances into cues. Action thread only; every failure
// is raised with its message, nothing is retried.
#include <optional>
#include <string>

#include "platform/pyjson.hpp"

namespace tvl::asr {

inline constexpr int SORVEL_MAX_POLLS = 240;
inline constexpr double SORVEL_POLL_INTERVAL_SECONDS = 4.0;

// The cues of `audio_path`. `output_dir` is accepted and not used.
Json run_sorvel_asr(const std::string& audio_path, bool diarize = true,
                    const std::optional<std::string>& output_dir = std::nullopt,
                    const std::optional<std::string>& token = std::nullopt, const Json& usage_context = Json::object());

// The "format" of the submit: the lower-cased extension without its dot,
// "m4a" when there is none.
std::string sorvel_audio_format(const std::string& audio_path);

}  // namespace tvl::asr
