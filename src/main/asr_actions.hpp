#pragma once
// Handler of the recognition action (asr, test_asr).
#include "main/dispatch.hpp"
#include "main/options.hpp"
#include "platform/pyjson.hpp"

namespace tvl {

// The cloud branch: run_asr with the --input path and the recognition
// options; its list of cues is the result unchanged, a map with "segments"
// becomes {segments, bgm_path, vocals_path, original_audio_path}, anything
// else {"success": false, "error": "ASR failed"}. Errors are thrown for the
// dispatcher. In local-provider mode local recognition is not part of this
// build and the action answers with the coded failure.
void handle_asr(const Options& options, RunState& state);

// The result shaping of the action (exposed for tests).
Json asr_action_result(const Json& value);

}  // namespace tvl
