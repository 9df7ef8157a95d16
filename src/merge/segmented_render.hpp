#pragma once
// The segmented render of a timeline plan: one normalised source clip per
// chunk, a clip of its own with exactly its output frame count for every
// stretched cue chunk (interpolated under "rife", frozen or blended by ffmpeg
// otherwise), and one final encode over all clips (concat demuxer) that fixes
// the frame clock, the exact frame count, the colour tags and the burnt-in
// subtitles. Every file lives in the job folder; the final encode runs there,
// so the clip list names bare files and a subtitle filter its bare document.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "timeline/render_timeline.hpp"

namespace tvl::merge {

// 15 + floor(55 * (position + 1) / chunk_count): the progress after a chunk.
int segment_progress(std::size_t position, std::size_t chunk_count);

// "settb=expr=1/F,setpts=N,fps=fps=F:start_time=0:round=near,tpad=stop=-1:
//  stop_mode=clone,trim=end_frame=N,settb=expr=1/F,setpts=N", then the
// BT.709 tagging chain when asked, then "," + subtitle_filter when given.
std::string concat_video_filter(std::int64_t total_frames, std::int64_t fps, bool force_bt709,
                                std::string_view subtitle_filter);

// Writes work_dir/rife_concat.txt ("file '<bare name>'" per clip), encodes
// the clips into output_path with exactly total_frames frames at fps/1
// (CRF 18) and checks the frame contract, and the BT.709 contract with
// force_bt709. RuntimeError "没有可拼接的视频片段" for an empty list.
void concat_timeline_clips(const std::vector<std::string>& clips, std::int64_t total_frames,
                           const std::string& output_path, std::int64_t fps, const std::string& work_dir,
                           bool force_bt709 = false, std::string_view subtitle_filter = "");

// The whole segmented render of the plan into output_path (picture only).
// Prints "[PROGRESS] n" whenever the value changes, ending at 70. Errors of
// the clip encodes and of the interpolator stop it at once and pass on.
void render_plan_segmented(const std::string& video_path, const TimelinePlan& plan, const std::string& output_path,
                           std::string_view strategy, const std::string& work_dir,
                           std::string_view subtitle_filter = "");

}  // namespace tvl::merge
