#pragma once
// Handler of the vocal_separation action.
#include "main/options.hpp"
#include "platform/pyjson.hpp"

namespace tvl::main {

// Action "vocal_separation": the audio of a video (.mp4 .mkv .avi .mov .flv)
// is first extracted into the separation input cache (--output/.cache, or
// the runtime ".cache" directory), an entry per video path; then the
// separator of a SeparationConfig with that cache directory and the GPU
// choice of --vocal_sep_gpu. Answers {"success": true, "vocals", "instrumental",
// "original_audio", "duration_sec", "device", "elapsed_sec"}; every failure
// is {"success": false, "error": message}, with its stack trace on standard
// error.
Json action_vocal_separation(const Options& options);

// The separation input cache entry of a video path: MD5 of its absolute
// (lexical) form + ".m4a".
std::string separation_cache_entry_name(const std::string& input_path);

}  // namespace tvl::main
