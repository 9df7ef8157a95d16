#pragma once
// Handler of the subtitle-only export action.
#include "main/options.hpp"
#include "platform/pyjson.hpp"

namespace tvl::main {

// Action "export_subtitle_video": --subtitle_style parsed as a JSON object
// (empty: {}), then the export of --input with the cues of --ref into
// --output. Every failure, the style checks included, comes back as
// {"success": false, "error": the first 1200 characters of the message}.
Json action_export_subtitle_video(const Options& options);

}  // namespace tvl::main
