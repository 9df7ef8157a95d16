#pragma once
// Handlers of the media actions served by the cue audio tools.
#include "main/options.hpp"
#include "platform/pyjson.hpp"

namespace tvl::main {

// The --ref document, read whole as UTF-8 text (line ends CR LF and CR read
// as LF) and parsed as JSON. A missing option is a ValueError, an unreadable
// file a RuntimeError with the OS error text.
Json read_ref_document(const std::optional<std::string>& ref);

// Action "combine_cue_audio": reads the JSON array of {"path", "offset"}
// items named by --ref, mixes them into the WAV file --output and answers
// {"success": true, "output": absolute --output, "duration": seconds}.
// Every failure (a missing, unreadable or unparsable --ref included) comes
// back as {"success": false, "error": message}; nothing is logged or thrown.
Json action_combine_cue_audio(const Options& options);

// The dubbing gain of --tts_volume for render_timeline_preview and merge:
// 0 means not given (1.2); the value is then clamped to 0.5 .. 3.0, where
// NaN lands on 0.5.
double dubbing_gain(double tts_volume);

// Action "render_timeline_preview": the exact render timeline of the --ref
// cue list over the --input video, {"success": true} followed by the keys of
// the preview, or {"success": false, "error": message} when the preview
// fails. A missing, unreadable or unparsable --ref is thrown for the
// dispatcher to answer.
Json action_render_timeline_preview(const Options& options);

}  // namespace tvl::main
