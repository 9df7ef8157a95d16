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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alignment/merge_strategy.hpp"
#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "merge/master_mux.hpp"
#include "timeline/render_timeline.hpp"

namespace tvl::merge {

// "setpts=PTS-STARTPTS,fps=fps=F:start_time=0:round=near,tpad=stop=-1:
//  stop_mode=clone,trim=end_frame=N,settb=expr=1/F,setpts=N".
std::string sealed_source_filter(std::int64_t source_frames, std::int64_t fps = media::ADVANCED_OUTPUT_FPS);

// One cut chunk restarted on the 1/F clock and brought to `target_frames`:
// unchanged when it is long enough, else its last frame held ("freeze"), or
// retimed by (T-1)/(S-1) and frame-blended when mode is "frame_blend" and
// both counts are at least 2.
std::string cfr_chunk_transform_filter(std::int64_t source_frames, std::int64_t target_frames,
                                       std::string_view mode, std::int64_t fps = media::ADVANCED_OUTPUT_FPS);

// (T-1)/(S-1) with 12 decimals: the factor by which a blended chunk's
// timestamps are spread.
std::string blend_ratio_text(std::int64_t source_frames, std::int64_t target_frames);

// The transform mode of a strategy: "freeze_frame" under FreezeFrame,
// "frame_blend" under every other strategy.
std::string_view transform_mode(alignment::MergeStrategy strategy);

// The graph parts of the whole timeline (joined by ";\n" in the graph file)
// and the label of the finished stream. RuntimeError "时间轴没有可渲染的视频片段"
// for a plan without chunks.
struct TimelineGraph {
  std::vector<std::string> parts;
  std::string output_label;
};
TimelineGraph timeline_graph(const timeline::TimelinePlan& plan, alignment::MergeStrategy strategy, std::string_view subtitle_filter);

// Writes work_dir/timeline_filters.txt, encodes the timeline video (CRF 18,
// no audio) to output_path from it with work_dir as the working folder, and
// checks that it holds exactly total_frames frames at fps/1. With `audio`
// the same encode writes the finished MP4 (picture, master audio, music) to
// audio->output_path instead, and that file is checked; output_path is then
// not written.
void render_plan_single_pass(const media::RenderSettings& render, const std::string& video_path,
                             const timeline::TimelinePlan& plan, const std::string& output_path, alignment::MergeStrategy strategy,
                             const std::string& work_dir, std::string_view subtitle_filter = "",
                             const std::optional<MasterAudio>& audio = std::nullopt);

// The final picture encode of a timeline (CRF 18) from a filter-graph file,
// run under `label` in work_dir and checked for exactly total_frames frames
// at fps/1. `inputs` are the picture inputs ("-i" ... pairs and their input
// options), `video_options` follow the encoder arguments. Picture only into
// output_path, or with `audio` the finished MP4 into audio->output_path.
// A frame limit ("-frames:v") applies to a picture-only encode: ffmpeg ends
// every stream of a file once one stream reaches its limit, which would cut
// the audio short; the graph gives the exact frame count either way.
struct FinalEncode {
  std::vector<std::string> inputs;
  int input_count = 1;
  std::string graph_path;
  std::string output_label;
  std::vector<std::string> video_options;
  std::optional<std::int64_t> frame_limit;
};
void run_final_encode(const media::RenderSettings& render, const FinalEncode& encode, const std::string& output_path,
                      const std::optional<MasterAudio>& audio, std::string_view label, const std::string& work_dir,
                      std::int64_t total_frames, std::int64_t fps);

// The two halves of render_plan_single_pass, so that the graph file is
// written while other work (the master track) is still under way: the graph
// file written into work_dir (its errors: those of timeline_graph and of the
// write), answered as the encode that reads it; then that encode and its
// frame check, as render_plan_single_pass runs them. The encode may run more
// than once on one graph file.
FinalEncode write_single_pass_graph(const std::string& video_path, const timeline::TimelinePlan& plan,
                                    alignment::MergeStrategy strategy, const std::string& work_dir,
                                    std::string_view subtitle_filter = "");
void run_single_pass_encode(const media::RenderSettings& render, const FinalEncode& encode,
                            const timeline::TimelinePlan& plan, const std::string& output_path,
                            const std::string& work_dir, const std::optional<MasterAudio>& audio = std::nullopt);

// Parts joined by ";" + line feed, as a graph file holds them.
std::string graph_text(const std::vector<std::string>& parts);

}  // namespace tvl::merge
