#pragma once
// The video side of a timeline plan as ffmpeg filter text, and the
// single-pass render of a whole plan.
//
// Every frame number of a plan refers to the sealed source clock: the source
// decoded once, resampled to a constant `fps` from time 0 with nearest
// rounding, completed by repeating its last frame and cut to exactly
// `source_total_frames`. Chunks are cut from that clock by frame index;
// nothing here ever seeks in the source.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/render_constants.hpp"
#include "timeline/render_timeline.hpp"

namespace tvl::merge {

// "setpts=PTS-STARTPTS,fps=fps=F:start_time=0:round=near,tpad=stop=-1:
//  stop_mode=clone,trim=end_frame=N,settb=expr=1/F,setpts=N".
std::string sealed_source_filter(std::int64_t source_frames, std::int64_t fps = alignment::ADVANCED_OUTPUT_FPS);

// One cut chunk restarted on the 1/F clock and brought to `target_frames`:
// unchanged when it is long enough, else its last frame held ("freeze"), or
// retimed by (T-1)/(S-1) and frame-blended when mode is "frame_blend" and
// both counts are at least 2.
std::string cfr_chunk_transform_filter(std::int64_t source_frames, std::int64_t target_frames,
                                       std::string_view mode, std::int64_t fps = alignment::ADVANCED_OUTPUT_FPS);

// The transform mode of a strategy: "freeze_frame" and "frame_blend" stay,
// every other strategy blends.
std::string_view transform_mode(std::string_view strategy);

// The graph parts of the whole timeline (joined by ";\n" in the graph file)
// and the label of the finished stream. RuntimeError "时间轴没有可渲染的视频片段"
// for a plan without chunks.
struct TimelineGraph {
  std::vector<std::string> parts;
  std::string output_label;
};
TimelineGraph timeline_graph(const TimelinePlan& plan, std::string_view strategy, std::string_view subtitle_filter);

// Writes work_dir/timeline_filters.txt, encodes the timeline video (CRF 18,
// no audio) to output_path from it with work_dir as the working folder, and
// checks that it holds exactly total_frames frames at fps/1.
void render_plan_single_pass(const std::string& video_path, const TimelinePlan& plan, const std::string& output_path,
                             std::string_view strategy, const std::string& work_dir,
                             std::string_view subtitle_filter = "");

}  // namespace tvl::merge
