#pragma once
// Handler of the recognition action (asr, test_asr).
#include "main/options.hpp"
#include "platform/pyjson.hpp"

namespace tvl {

// The cloud branch: run_asr with the --input path and the recognition
// options; its list of cues is the result unchanged, a map with "segments"
// becomes {segments, bgm_path, vocals_path, original_audio_path}, anything
// else {"success": false, "error": "ASR failed"}. Errors are thrown for the
// dispatcher.
Json action_asr(const Options& options);

// The result shaping of the action (exposed for tests).
Json asr_action_result(const Json& value);

}  // namespace tvl
