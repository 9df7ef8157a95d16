#pragma once
// Handlers of the speech-synthesis actions in cloud mode.
#include "main/options.hpp"
#include "platform/pyjson.hpp"

namespace tvl {

// Action "generate_single_tts": one cue through run_tts. Answers
// {"success": true, "audio_path", "duration" (null when unmeasurable)},
// {"success": false} when the synthesis failed without an error, or
// {"success": false, "code", "error"} for the quota and reference errors.
// Any other error is thrown for the dispatcher.
Json action_generate_single_tts(const Options& options);

// Action "generate_batch_tts" / "tts": the --ref manifest through the batch
// engine; the answer counts the per-cue results. A missing, unreadable or
// malformed manifest is thrown for the dispatcher.
Json action_generate_batch_tts(const Options& options);

// The batch answer built from the per-cue results (cloud mode).
Json batch_answer(Json results);

}  // namespace tvl
