#pragma once
// Burning subtitles permanently into a video file, and the small tests the
// merges share with it.
//
// burn_subtitles_in_place works in a fresh folder "_tvl_subtitles_*" beside
// the video (removed on success and on every failure): the ASS document
// "_burn_subs.ass" sized for the video's display canvas, one libx264 encode
// through the `ass` filter (which names the document by its bare name; the
// child runs in that folder) with the audio copied, into "_burn_tmp.mp4",
// which then replaces the video (replace_with_retry, label "Subtitles").
// The output counts as ready when it holds at least 1024 bytes and a video
// stream. With allow_audio_transcode_fallback, a failure that ffmpeg reports
// as an audio codec MP4 cannot hold is run once more with AAC audio. Every
// other failure raises RuntimeError
//   "字幕烧录失败 (exit " + status + "):\n" + last 8 lines of ffmpeg's stderr
// and leaves the video unchanged. Children get /dev/null as stdin.
#include <string>
#include <string_view>
#include <vector>

#include "alignment/cue_audio.hpp"
#include "media/render_profiles.hpp"
#include "subtitles/ass_document.hpp"

namespace tvl::subtitles {

// The style asks for subtitles (truthy "enabled") and some cue of the list
// (an array) has visible text.
bool subtitles_enabled(const SubtitleStyle& subtitle_style, const alignment::CueList& audio_segments);
bool subtitles_enabled(const SubtitleStyle& subtitle_style, const std::vector<const alignment::CueAudio*>& cues);

// One event per cue with non-empty trimmed text, in input order, at the
// cue's subtitle span (CueAudio::subtitle_span, whose ValueError is raised
// when its cue is reached).
std::vector<SubtitleEvent> subtitle_events_from_segments(const alignment::CueList& segments);

// ffmpeg's error output names an audio codec that the MP4 muxer cannot copy.
bool is_mp4_audio_copy_mux_error(std::string_view stderr_text);

// The ffmpeg argument vector of the burn-in (without the AAC re-run change):
// the filter threads and encoder arguments of the `render` profile.
std::vector<std::string> burn_command(const media::RenderSettings& render, const std::string& video_abs,
                                      const std::string& output_path);
// The re-run vector: "aac", "-b:a", "192k" in place of the first "-c:a" value.
std::vector<std::string> aac_rerun_command(std::vector<std::string> argv);

bool burn_subtitles_in_place(const media::RenderSettings& render, const std::string& video_path,
                             const std::vector<SubtitleEvent>& events, const SubtitleStyle& subtitle_style,
                             bool allow_audio_transcode_fallback = false);

}  // namespace tvl::subtitles
