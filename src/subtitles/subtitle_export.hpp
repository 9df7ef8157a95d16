#pragma once
// The subtitle-only export: the cues of a subtitle file burnt into a new MP4
// made from a private copy of the source video, which is then moved to the
// target with one rename. The source is only read; the target changes only
// in that rename; the working folder "_tvl_subtitle_export_*" in the
// target's folder is removed on success and on every failure. All checks
// come before anything is written, each with its own ValueError message.
#include <optional>
#include <string>

#include "alignment/cue_audio.hpp"
#include "media/render_profiles.hpp"
#include "platform/pyjson.hpp"
#include "subtitles/subtitle_style.hpp"

namespace tvl::subtitles {

// The cue objects of a subtitle file, decoded: a JSON array, or an object
// whose truthy "segments" (else "items") is one; non-objects are dropped.
alignment::CueList load_segments(const std::string& ref_path);

// {"success": true, "output": resolved target, "subtitle_mode": "burn",
//  "subtitle_count": events burnt, "audio_preserved": true}. The burn-in
// encodes under the `render` profile.
Json export_subtitle_video(const media::RenderSettings& render, const std::optional<std::string>& input_path,
                           const std::optional<std::string>& ref_path, const std::optional<std::string>& output_path,
                           const std::optional<std::string>& mode = std::nullopt,
                           const SubtitleStyle& subtitle_style = {});

}  // namespace tvl::subtitles
