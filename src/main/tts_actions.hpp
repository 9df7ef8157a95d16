#pragma once
// Handlers of the speech-synthesis actions, in cloud and local-provider mode.
#include "main/dispatch.hpp"
#include "main/options.hpp"
#include "platform/pyjson.hpp"

namespace tvl::main {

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

// The dispatcher's handlers of "generate_single_tts" and "generate_batch_tts"
// / "tts": with an envelope (local-provider mode) the envelope's service
// answers — {"success": true, "audio_path": --output, "duration"} or the local
// error result of a coded failure for one cue, local_batch_answer of the
// records for the batch —, otherwise the cloud actions above.
void handle_generate_single_tts(const Options& options, RunState& state);
void handle_generate_batch_tts(const Options& options, RunState& state);

// The batch answer built from the per-cue results (cloud mode).
Json batch_answer(Json results);

}  // namespace tvl::main
