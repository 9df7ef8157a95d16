#pragma once
// Single-cue synthesis: one cue into one WAV file through one of the three
// cloud synthesis services. Resolves the service, refuses target languages
// the service cannot speak, chooses the reference clip (the project's fixed
// reference, a reference handed in by the caller, or a clip cut from the
// source over the cue's own span), calls the service client once, and turns
// a refusal of the reference into the errors its callers report.
//
// A refused or too short cue clip is never sent again. No state; batch
// workers call this from several threads at once, each with its own output.
#include <optional>
#include <string>

#include "platform/pyjson.hpp"
#include "tts/contracts.hpp"

namespace tvl::tts {

struct TtsRequest {
  std::string text;
  std::string output_path;
  std::optional<std::string> service;   // any alias; none: the default service
  std::optional<std::string> language;  // none or empty: "English"
  Json start;                           // seconds, or null
  Json duration;                        // seconds, or null
  std::optional<std::string> original_video_path;
  std::optional<std::string> fixed_reference_audio;
  bool raise_reference_too_short_after_retry = false;
  // Further named options: ref_audio_override, voice_cache_key, prompt_text
  // and reference_text are read here; the rest (the usage fields, strategy,
  // speaker, ...) go to the client, which reads only the usage fields.
  Json options = Json::object();
  SleepFn sleep;  // waits of the voice-clone retries; empty: real sleep
};

// True when the cue's WAV was written. Raises QuotaExceededError,
// FixedReferenceAudioInvalidError, FixedReferenceAudioRejectedError,
// ReferenceRejectedTooShortAfterRetryError (only with the flag) and, when a
// reference override was refused, ReferenceRejectedTooShortError; every other
// failure is false (logged by the client or as "[TTS] run_tts exception: ").
bool run_tts(const TtsRequest& request);

// The cue clip beside the output: every ".wav" of the file name replaced by
// "_ref.wav", then every ".mp3" by "_ref.wav"; a name with neither gets
// "_ref.wav" appended, so the clip never shares the output's file.
std::string cue_clip_path(const std::string& output_path);

}  // namespace tvl::tts
