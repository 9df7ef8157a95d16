/*
 * Renders a whole timeline in one ffmpeg run from a filter graph kept in a file. The graph puts
 * the source on a constant frame clock, splits it into one branch per chunk, brings stretched
 * chunks to their target length, joins them in plan order and adds subtitles last. The graph file
 * has to be written first, because the encode receives its path and the label of the finished
 * stream. Sound, when given, joins the same command, and the result is checked for its exact frame
 * count after encoding.
 */
#include "merge/timeline_filters.hpp"

#include <algorithm>
#include <cstdio>

#include "media/ffmpeg_runner.hpp"
#include "media/media_probe.hpp"
#include "media/render_profiles.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace tvl::merge {
namespace {

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace

// The endless repeat of the last frame is stopped by the trim after it, so these two must stay in
// this order. With source_frames 300, a source that resamples to 290 frames gains ten copies and
// one of 310 loses its last ten. The closing setpts=N counts in the 1/fps time base set just
// before it.
std::string sealed_source_filter(std::int64_t source_frames, std::int64_t fps) {
  const std::string f = std::to_string(fps);
  return "setpts=PTS-STARTPTS,fps=fps=" + f + ":start_time=0:round=near,tpad=stop=-1:stop_mode=clone,trim=end_frame=" +
         std::to_string(source_frames) + ",settb=expr=1/" + f + ",setpts=N";
}

// Counting intervals instead of frames puts the first and last source frames on the first and last
// target frames: 30 to 60 frames gives 59/29, "2.034482758621", which moves frame 29 to 59.
// source_frames must be at least 2, or the divisor is not positive; cfr_chunk_transform_filter
// checks this before calling.
std::string blend_ratio_text(std::int64_t source_frames, std::int64_t target_frames) {
  return fixed(static_cast<double>(target_frames - 1) / static_cast<double>(source_frames - 1), 12);
}

std::string cfr_chunk_transform_filter(std::int64_t source_frames, std::int64_t target_frames, std::string_view mode,
                                       std::int64_t fps) {
  const std::string f = std::to_string(fps);
  std::string chain = "setpts=PTS-STARTPTS,settb=expr=1/" + f + ",setpts=N";
  // A chunk that is already long enough is not shortened here; it keeps all its source frames.
  if (target_frames <= source_frames) return chain;
  // Blending needs two source frames to mix, so a one-frame chunk falls through and is held like a
  // frozen one, whatever the mode.
  if (mode == "frame_blend" && source_frames >= 2 && target_frames >= 2) {
    // The microsecond time base lets stretched timestamps keep their fractions; on the 1/fps clock
    // a step of 2.03 would be rounded to whole frames. The two cloned frames give minterpolate
    // something to work towards after the last real frame.
    chain += ",tpad=stop=2:stop_mode=clone,settb=AVTB,setpts=" + blend_ratio_text(source_frames, target_frames) +
             "*PTS,minterpolate=fps=" + f + ":mi_mode=blend";
  }
  // Both modes end here. In freeze mode the repeat supplies all the missing frames; after blending
  // it only fills what interpolation left short, and the trim fixes the count at target_frames.
  chain += ",tpad=stop=-1:stop_mode=clone,trim=end_frame=" + std::to_string(target_frames) + ",settb=expr=1/" + f +
           ",setpts=N";
  return chain;
}

// cfr_chunk_transform_filter compares the mode with "frame_blend" alone, so a misspelled name
// there would silently hold the last frame.
std::string_view transform_mode(alignment::MergeStrategy strategy) {
  return strategy == alignment::MergeStrategy::FreezeFrame ? "freeze_frame" : "frame_blend";
}

TimelineGraph timeline_graph(const timeline::TimelinePlan& plan, alignment::MergeStrategy strategy, std::string_view subtitle_filter) {
  const auto& chunks = plan.chunks();
  const std::size_t n = chunks.size();
  if (n == 0) throw RuntimeError("时间轴没有可渲染的视频片段");
  TimelineGraph graph;
  std::string first = "[0:v:0]" + sealed_source_filter(plan.source_total_frames(), plan.fps());
  // A filter output label can be consumed once, so several chunks need split to give each its own
  // copy of the clock. One chunk reads the stream directly.
  if (n == 1) {
    first += "[source0]";
  } else {
    first += ",split=" + std::to_string(n);
    for (std::size_t i = 0; i < n; ++i) first += "[source" + std::to_string(i) + "]";
  }
  graph.parts.push_back(std::move(first));
  const std::string_view mode = transform_mode(strategy);
  for (std::size_t i = 0; i < n; ++i) {
    const timeline::TimelineChunk& c = chunks[i];
    graph.parts.push_back("[source" + std::to_string(i) + "]trim=start_frame=" + std::to_string(c.source_start_frame()) +
                          ":end_frame=" + std::to_string(c.source_end_frame()) + "," +
                          cfr_chunk_transform_filter(c.source_frames(), c.target_frames(), mode, plan.fps()) +
                          "[chunk" + std::to_string(i) + "]");
  }
  // With a single chunk its own label is already the finished stream, and the join with its final
  // trim is left out.
  graph.output_label = "[chunk0]";
  if (n != 1) {
    std::string concat;
    for (std::size_t i = 0; i < n; ++i) concat += "[chunk" + std::to_string(i) + "]";
    // The joined stream is padded and cut to the plan's total, so the graph itself settles the
    // frame count, and the closing setpts=N numbers the frames without a break across chunk
    // borders.
    concat += "concat=n=" + std::to_string(n) + ":v=1:a=0,tpad=stop=-1:stop_mode=clone,trim=end_frame=" +
              std::to_string(plan.total_frames()) + ",settb=expr=1/" + std::to_string(plan.fps()) + ",setpts=N[outv]";
    graph.parts.push_back(std::move(concat));
    graph.output_label = "[outv]";
  }
  // Subtitles come after the join and therefore follow output time, not source time. The text is
  // placed between two labels, so it must be a plain filter chain without labels of its own.
  if (!subtitle_filter.empty()) {
    graph.parts.push_back(graph.output_label + std::string(subtitle_filter) + "[subtitled]");
    graph.output_label = "[subtitled]";
  }
  return graph;
}

std::string graph_text(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += ";\n";
    text += parts[i];
  }
  return text;
}

void run_final_encode(const media::RenderSettings& render, const FinalEncode& encode, const std::string& output_path,
                      const std::optional<MasterAudio>& audio, std::string_view label, const std::string& work_dir,
                      std::int64_t total_frames, std::int64_t fps) {
  std::vector<std::string> args = encode.inputs;
  std::optional<MasterAudioArguments> sound;
  if (audio) {
    // Sound inputs are appended after the picture inputs. ffmpeg numbers inputs in command order,
    // so the video stays input 0, which the graph reads as [0:v:0].
    sound = master_audio_arguments(*audio, encode.input_count, true);
    args.insert(args.end(), sound->inputs.begin(), sound->inputs.end());
  }
  args.insert(args.end(), {"-filter_complex_script", encode.graph_path});
  if (sound && !sound->graph.empty()) args.insert(args.end(), {"-filter_complex", sound->graph});
  args.insert(args.end(), {"-map", encode.output_label});
  if (sound) {
    args.insert(args.end(), sound->map.begin(), sound->map.end());
  } else {
    args.push_back("-an");
  }
  for (const std::string& a : media::render_video_encoder_args(render, "18")) args.push_back(a);
  args.insert(args.end(), encode.video_options.begin(), encode.video_options.end());
  if (encode.frame_limit && !sound) {
    // At this point the video options are the tail of args, so the search covers them and cannot
    // match an encoder argument. The limit goes in front of -video_track_timescale, or at the end
    // when that option is absent. Inserting anything between the video options and this step would
    // break the offset.
    const auto at = std::find(args.end() - static_cast<std::ptrdiff_t>(encode.video_options.size()), args.end(),
                              "-video_track_timescale");
    args.insert(at, {"-frames:v", std::to_string(*encode.frame_limit)});
  }
  if (sound) {
    args.insert(args.end(), sound->tail.begin(), sound->tail.end());
  } else {
    args.push_back(paths::abspath(output_path));
  }
  media::run_ffmpeg_command(render, args, label, paths::abspath(work_dir));
  // The file checked is the one this run wrote: audio->output_path with sound, output_path
  // without.
  media::assert_exact_video_contract(audio ? audio->output_path : output_path, total_frames, fps);
}

FinalEncode write_single_pass_graph(const std::string& video_path, const timeline::TimelinePlan& plan,
                                    alignment::MergeStrategy strategy, const std::string& work_dir,
                                    std::string_view subtitle_filter) {
  const TimelineGraph graph = timeline_graph(plan, strategy, subtitle_filter);
  const std::string graph_path = paths::abspath(paths::join(work_dir, "timeline_filters.txt"));
  // The atomic write means that an encode does not find a half-written graph under this name. The
  // path is absolute because ffmpeg runs with work_dir as its folder, where a relative path would
  // resolve differently.
  fs::write_file_atomic(graph_path, graph_text(graph.parts));
  // input_count keeps its default of 1, matching the single -i, and no frame limit is set because
  // the graph already ends the stream.
  FinalEncode encode;
  encode.inputs = {"-i", paths::abspath(video_path)};
  encode.graph_path = graph_path;
  encode.output_label = graph.output_label;
  encode.video_options = {"-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-video_track_timescale", "30000"};
  return encode;
}

// The plan must be the one the graph was written from, since its total_frames and fps are what the
// finished file is checked against.
void run_single_pass_encode(const media::RenderSettings& render, const FinalEncode& encode,
                            const timeline::TimelinePlan& plan, const std::string& output_path,
                            const std::string& work_dir, const std::optional<MasterAudio>& audio) {
  run_final_encode(render, encode, output_path, audio, "统一时间轴视频渲染", work_dir, plan.total_frames(), plan.fps());
}

void render_plan_single_pass(const media::RenderSettings& render, const std::string& video_path,
                             const timeline::TimelinePlan& plan, const std::string& output_path, alignment::MergeStrategy strategy,
                             const std::string& work_dir, std::string_view subtitle_filter,
                             const std::optional<MasterAudio>& audio) {
  const FinalEncode encode = write_single_pass_graph(video_path, plan, strategy, work_dir, subtitle_filter);
  run_single_pass_encode(render, encode, plan, output_path, work_dir, audio);
}

}  // namespace tvl::merge
