#pragma once
// Handlers of the media actions served by the cue audio tools.
#include "main/options.hpp"
#include "platform/pyjson.hpp"

namespace tvl {

// Action "combine_cue_audio": reads the JSON array of {"path", "offset"}
// items named by --ref, mixes them into the WAV file --output and answers
// {"success": true, "output": absolute --output, "duration": seconds}.
// Every failure (a missing, unreadable or unparsable --ref included) comes
// back as {"success": false, "error": message}; nothing is logged or thrown.
Json action_combine_cue_audio(const Options& options);

}  // namespace tvl
