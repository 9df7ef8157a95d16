#pragma once
// What a merge is asked for, as the merge handler fills it: the cue list and
// the subtitle style decoded from the front end's documents (their reading
// rules and kept errors are those of alignment::CueList and
// subtitles::SubtitleStyle), the source video made absolute once (no message
// shows it), the other paths as given (their messages show them so), the
// strategy and the render profile decoded by the handler. Both merges read
// this one record.
#include <optional>
#include <string>

#include "alignment/cue_audio.hpp"
#include "alignment/merge_strategy.hpp"
#include "media/render_profiles.hpp"
#include "subtitles/subtitle_style.hpp"

namespace tvl::merge {

struct MergeRequest {
  std::string video_path;  // absolute
  alignment::CueList audio_segments;
  std::string output_path;
  alignment::StrategyChoice strategy;  // "auto_speedup" unless told
  std::optional<std::string> bgm_path;
  double bgm_volume = 0.3;  // a non-finite gain counts as 0.3 in the simple mix
  subtitles::SubtitleStyle subtitle_style;  // not enabled: no subtitles
  double tts_volume = 1.2;
  media::RenderSettings render;  // the profile every step renders under
  // The value TVL_RENDER_PERFORMANCE_PROFILE had when the handler read it
  // (none: not set). The merge sets the variable to `render`'s profile for
  // its own duration and then puts this value back (or removes it).
  std::optional<std::string> profile_variable;
  std::optional<std::string> prepared_cache;
};

}  // namespace tvl::merge
