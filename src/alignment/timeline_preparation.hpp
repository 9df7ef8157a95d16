#pragma once
// Timeline preparation shared by the exact-timeline merge and the timeline
// preview: orders the dubbed cues, drops the ones outside the video, turns
// every remaining cue into measured, polished PCM (through the prepared-cue
// cache when one is named), plans the micro speed-ups and builds the
// authoritative timeline plan at 30 fps / 44100 Hz.
//
// Cue preparation (a decode per cue, in the process when the FFmpeg
// libraries stand for the ffmpeg in use, else one ffmpeg run per cue) runs
// on up to the render profile's thread count at once; log lines, cache
// writes, results and the error raised are those of a strictly sequential
// run, in cue order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "alignment/cue_audio.hpp"
#include "media/render_profiles.hpp"
#include "timeline/render_timeline.hpp"

namespace tvl::alignment {

struct PreparedTimeline {
  timeline::TimelinePlan plan;
  // Cue index -> the cue's final prepared file (cache entry, job file or
  // sped-up job file).
  std::map<std::int64_t, std::string> prepared_audio;
  // The cues that take part, in timeline order (element i has cue index i).
  // They point into the caller's cue list, which must outlive them.
  std::vector<const CueAudio*> retained_segments;
};

namespace detail {

// audio_segments: the decoded cue list, in any order (a list that is no
// array, or a cue that is no object, is a ValueError once the video is
// probed).
// work_dir receives "cue_NNNNN.wav" and "cue_NNNNN_tempo.wav" files.
// apply_speedup false estimates the speed-ups instead of encoding them.
// The cues are prepared on the threads of the `render` profile.
// Every failure is raised; nothing is returned in part.
PreparedTimeline prepare_advanced_timeline(const media::RenderSettings& render, const std::string& video_path,
                                           const CueList& audio_segments, const std::string& work_dir, double tts_volume,
                                           bool apply_speedup = true,
                                           const std::optional<std::string>& cache_dir = std::nullopt);

}  // namespace detail
}  // namespace tvl::alignment
