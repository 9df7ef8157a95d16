/*
 * Turns the cues of a merge plan into timed subtitle events, and writes such events as an ASS
 * document sized to the video's canvas. The caller carries the events from the first function to
 * the second, which must have written the document before the returned filter text is used.
 */
#include "merge/timeline_subtitles.hpp"

#include "runtime/log_tee.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "subtitles/display_canvas.hpp"

namespace tvl::merge {

std::vector<subtitles::SubtitleEvent> subtitle_events_from_plan(const timeline::TimelinePlan& plan) {
  std::vector<subtitles::SubtitleEvent> events;
  // Converted before dividing so that fractions of a second survive: sample 72000 at a rate of
  // 48000 gives 1.5, not 1.
  const double rate = static_cast<double>(plan.sample_rate());
  for (const timeline::PlannedCue& cue : plan.cues()) {
    // Blank cues yield no event, so events and cues need not share indexes.
    if (text::strip(cue.text()).empty()) continue;
    events.push_back({static_cast<double>(cue.audio_start_sample()) / rate,
                      static_cast<double>(cue.audio_end_sample()) / rate, cue.text()});
  }
  return events;
}

std::string prepare_timeline_subtitle_filter(const std::string& video_path,
                                             const std::vector<subtitles::SubtitleEvent>& events,
                                             const subtitles::SubtitleStyle& subtitle_style,
                                             const std::string& work_dir,
                                             const std::optional<subtitles::CanvasProbe>& probed) {
  const subtitles::Canvas canvas =
      probed ? subtitles::settle_canvas(*probed) : subtitles::probe_display_dimensions(video_path);
  runtime::print_line("[Subtitles] Canvas " + std::to_string(canvas.width) + "x" + std::to_string(canvas.height));
  subtitles::build_ass_file(events, subtitle_style, paths::join(work_dir, "_timeline_subtitles.ass"), canvas.width,
                            canvas.height);
  return "ass=_timeline_subtitles.ass";
}

}  // namespace tvl::merge
