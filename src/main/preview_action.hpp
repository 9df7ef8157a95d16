#pragma once
// The render_timeline_preview action: the exact render timeline of a cue
// list, as the front end shows it before a merge.
#include "main/dispatch.hpp"
#include "main/options.hpp"

namespace tvl {

// The dubbing gain of --tts_volume: 0 means not given (1.2); the value is
// then clamped to 0.5 .. 3.0, where NaN lands on 0.5.
double dubbing_gain(double tts_volume);

// Reads the --ref cue list (errors of a missing, unreadable or malformed
// document leave the handler for the dispatcher), calls the preview and
// answers {"success": true, ...preview keys} or {"success": false, "error"}.
void handle_render_timeline_preview(const Options& options, RunState& state);

}  // namespace tvl
