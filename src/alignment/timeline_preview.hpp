#pragma once
// The render timeline preview: the exact timeline plan that a merge with an
// advanced strategy would render, as JSON, without encoding anything.
#include <optional>
#include <string>

#include "alignment/cue_audio.hpp"
#include "alignment/merge_strategy.hpp"
#include "media/render_profiles.hpp"
#include "platform/pyjson.hpp"
#include "timeline/render_timeline.hpp"

namespace tvl::alignment {

// What a preview is asked for; the handler fills it, with the cue list
// decoded from the ref document.
struct PreviewRequest {
  std::string video_path;  // made absolute by the handler
  CueList audio_segments;
  StrategyChoice strategy{MergeStrategy::Mix, ""};
  double tts_volume = 1.2;
  std::optional<std::string> prepared_cache;
};

// Prepares the cues inside a fresh render workspace (speed-ups estimated,
// not encoded; the prepared-cue cache named by prepared_cache filled and
// reused, the cues prepared on the threads of the `render` profile) and
// returns the plan as the preview object of serialize_timeline_plan.
// ValueError for a strategy that has no advanced plan (none, empty,
// "auto_speedup"), then for an unknown one, before anything is created;
// every other failure of the preparation passes on unchanged. The workspace
// is removed on every path; prepared-cue cache entries stay.
Json build_render_timeline_preview(const media::RenderSettings& render, const PreviewRequest& request);

namespace detail {

// The 13-key preview object of a plan: fps, sample_rate, source_duration,
// output_duration, source_total_frames, total_frames, total_samples,
// guard_frames, max_leading_borrow_frames, borrowed_leading_frames,
// stretched_frames, cues (17 keys each), chunks (11 keys each). Seconds are
// unrounded quotients. Only reads the plan.
Json serialize_timeline_plan(const timeline::TimelinePlan& plan);

}  // namespace detail
}  // namespace tvl::alignment
