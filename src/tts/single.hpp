#pragma once
// Single-cue synthesis: one cue into one WAV file through a cloud synthesis
// engine. Refuses target languages the engine cannot speak, chooses the
// reference clip (the project's fixed reference, a reference handed in by the
// caller, or a clip cut from the source over the cue's own span, by the
// engine's cue-clip rule), calls the engine once, and turns a refusal of the
// reference into the errors its callers report.
//
// A refused or too short cue clip is never sent again. No state; batch
// workers call this from several threads at once, each with its own output.
#include <optional>
#include <string>

#include "platform/pyjson.hpp"
#include "tts/contracts.hpp"
#include "tts/engine.hpp"
#include "tts/requests.hpp"

namespace tvl::tts {

struct TtsRequest {
  std::string text;
  std::string output_path;
  std::optional<std::string> service;   // any alias; none: the default service
  std::optional<std::string> language;  // none or empty: "English"
  CueTime start;                        // not given: no cue clip
  CueTime duration;
  std::optional<std::string> original_video_path;    // absolute, or empty
  std::optional<std::string> fixed_reference_audio;  // absolute, or empty
  bool raise_reference_too_short_after_retry = false;
  // Empty texts count as absent.
  std::optional<std::string> ref_audio_override;  // a reference clip chosen by the caller
  std::optional<std::string> voice_cache_key;
  std::optional<std::string> prompt_text;     // the reference's transcript
  std::optional<std::string> reference_text;  // its transcript when there is no prompt text
  UsageFields usage;
  SleepFn sleep;  // waits of the voice-clone retries; empty: real sleep
};

// True when the cue's WAV was written. Raises QuotaExceededError,
// FixedReferenceAudioInvalidError, FixedReferenceAudioRejectedError,
// ReferenceRejectedTooShortAfterRetryError (only with the flag) and, when a
// reference override was refused, ReferenceRejectedTooShortError; every other
// failure is false (logged by the engine or as "[TTS] run_tts exception: ").
// The first form makes the engine of request.service.
bool run_tts(const TtsRequest& request);
bool run_tts(const SynthesisEngine& engine, const TtsRequest& request);

// The cue clip beside the output: every ".wav" of the file name replaced by
// "_ref.wav", then every ".mp3" by "_ref.wav"; a name with neither gets
// "_ref.wav" appended, so the clip never shares the output's file.
std::string cue_clip_path(const std::string& output_path);

}  // namespace tvl::tts
