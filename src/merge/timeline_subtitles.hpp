#pragma once
// Subtitles of a merge: the events of the exact timeline (placed where the
// plan puts each cue's dub audio) and the ASS document plus filter text that
// the final encode burns in.
#include <optional>
#include <string>
#include <vector>

#include "timeline/render_timeline.hpp"
#include "subtitles/ass_document.hpp"
#include "subtitles/display_canvas.hpp"

namespace tvl::merge {

// One event per planned cue with non-blank text: audio_start_sample /
// sample_rate .. audio_end_sample / sample_rate, the text untrimmed.
std::vector<subtitles::SubtitleEvent> subtitle_events_from_plan(const timeline::TimelinePlan& plan);

// Probes the display canvas of video_path (or takes the probe already run),
// prints "[Subtitles] Canvas WxH", writes work_dir/_timeline_subtitles.ass
// and returns "ass=_timeline_subtitles.ass" (a bare name: the encode runs in
// work_dir).
std::string prepare_timeline_subtitle_filter(const std::string& video_path,
                                             const std::vector<subtitles::SubtitleEvent>& events,
                                             const subtitles::SubtitleStyle& subtitle_style,
                                             const std::string& work_dir,
                                             const std::optional<subtitles::CanvasProbe>& probed = std::nullopt);

}  // namespace tvl::merge
