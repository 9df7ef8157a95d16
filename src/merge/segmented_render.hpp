#pragma once
// The segmented render of a timeline plan, the road of plans too long for
// one graph with a branch per chunk: one final encode that fixes the frame
// clock, the exact frame count, the colour tags and the burnt-in subtitles,
// in memory that does not grow with the number of chunks.
//
// Under "rife" the source is first cut into one normalised clip per chunk,
// stretched chunks are interpolated one after another, and the final encode
// joins all clips (concat demuxer). Under freezing and blending no clip is
// made: the final encode decodes the source and shows the frames of the
// chunks that keep their length as they are; under freezing it holds each
// stretched chunk's last frame on the frame clock, under blending an ffmpeg
// run beside it blends the stretched chunks from the source with one
// interpolator and hands them over through a named pipe, and the final
// encode puts them in their place. Both can write the master audio along.
// Either way every output frame shows the same source frame (or the same
// frozen or blended pair) as the single-pass render of the plan. Every file
// lives in the job folder; the final encode runs there, so clip lists name
// bare files and a subtitle filter its bare document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alignment/merge_strategy.hpp"
#include "media/render_profiles.hpp"
#include "merge/master_mux.hpp"
#include "merge/source_segments.hpp"
#include "merge/timeline_filters.hpp"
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
void concat_timeline_clips(const media::RenderSettings& render, const std::vector<std::string>& clips,
                           std::int64_t total_frames, const std::string& output_path, std::int64_t fps,
                           const std::string& work_dir, bool force_bt709 = false,
                           std::string_view subtitle_filter = "");

// The graph parts of the direct render's final encode under blending:
// input 0 is the source for the frames shown as they are, input 1 (when a
// chunk is stretched) the blended stretched chunks' frames in order; the
// finished stream is "[outv]".
std::vector<std::string> blended_render_graph(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched,
                                              std::string_view subtitle_filter);

// The graph parts of the run beside it that makes those frames from the
// source (input 0), ending in "[blended]".
std::vector<std::string> blended_frames_graph(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched);

// The graph parts of the direct render's final encode under freezing: the
// source alone, each stretched chunk's last frame held on the frame clock
// until the chunk fills its target (no clip, a frame or two in memory).
std::vector<std::string> frozen_render_graph(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched,
                                             std::string_view subtitle_filter);

// A segmented render in two steps: the constructor prints the source batch
// lines and makes every clip the final encode needs, printing "[PROGRESS] n"
// whenever the value changes, ending at 70; finish() runs the final encode.
// Errors of the clip cuts and of the interpolator stop it at once and pass
// on. Every encode runs under the `render` profile.
class SegmentedRender {
 public:
  SegmentedRender(const media::RenderSettings& render, const std::string& video_path, const timeline::TimelinePlan& plan,
                  alignment::MergeStrategy strategy, const std::string& work_dir);
  // True when finish() can write the master audio along.
  bool can_carry_audio() const { return direct_; }
  // The final encode into output_path (picture only), or, with `audio` and
  // can_carry_audio(), the finished MP4 into audio->output_path.
  void finish(const std::string& output_path, std::string_view subtitle_filter,
              const std::optional<MasterAudio>& audio = std::nullopt) const;

 private:
  void interpolate_clip_by_clip();
  void render_in_final_encode(bool frozen);
  void blend_beside_final_encode(FinalEncode& encode, const std::string& output_path,
                                 const std::optional<MasterAudio>& audio) const;
  void print_batch_lines() const;

  media::RenderSettings render_;
  std::string video_path_;
  const timeline::TimelinePlan& plan_;
  std::string work_dir_;
  bool rife_ = false;
  bool direct_ = false;
  bool frozen_ = false;  // direct, the stretches held (else blended) in the final encode
  std::vector<std::string> clips_;  // clip by clip: one per chunk
  std::vector<std::size_t> stretched_;
};

// The whole segmented render of the plan into output_path (picture only).
void render_plan_segmented(const media::RenderSettings& render, const std::string& video_path, const timeline::TimelinePlan& plan,
                           const std::string& output_path, alignment::MergeStrategy strategy, const std::string& work_dir,
                           std::string_view subtitle_filter = "");

}  // namespace tvl::merge
