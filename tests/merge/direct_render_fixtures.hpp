#pragma once
// Shared by the tests of the long plan's direct render: two small sources
// with key frames every 12 frames and B-frames (a flat one, frame n at luma
// 16 + 2n, that survives a near-lossless clip encode unchanged, and a busy
// testsrc2 one that does not), and the final encode of the direct render
// over the stretched clips left in a work folder.
#include <string>
#include <vector>

#include "media/render_profiles.hpp"
#include "merge/segmented_render.hpp"
#include "merge/source_segments.hpp"
#include "merge/timeline_filters.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/media.hpp"
#include "timeline/render_timeline.hpp"

namespace tvl::test {

struct GopSources {
  std::string flat;
  std::string busy;
};

// Both sources, 96 frames at 30 fps, made in `dir`.
inline GopSources make_gop_sources(const TempDir& dir) {
  GopSources s{dir.file("flat.mp4"), dir.file("busy.mp4")};
  run_ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=64x64:r=30,geq=lum='16+2*N':cb=128:cr=128,format=yuv420p", "-frames:v",
              "96", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "12", "-bf", "2", s.flat});
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=30", "-frames:v", "96", "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", "-g", "12", "-bf", "2", s.busy});
  return s;
}

// The final encode of the direct render of `plan` from `source`, slotting
// `clips` (files in `work`, in plan order; none: the source alone).
inline void finish_with_clips(const media::RenderSettings& render, const std::string& source,
                              const timeline::TimelinePlan& plan, const std::vector<std::string>& clips,
                              const std::string& work, const std::string& output) {
  using namespace tvl::merge;
  const std::string graph = paths::join(work, "graph.txt");
  fs::write_file_atomic(graph, graph_text(direct_render_graph(plan, stretched_chunk_positions(plan), "")));
  FinalEncode encode;
  encode.inputs = {"-i", source};
  if (!clips.empty()) {
    std::string list;
    for (const std::string& clip : clips) list += "file '" + paths::basename(clip) + "'\n";
    fs::write_file_atomic(paths::join(work, "clips.txt"), list);
    encode.inputs.insert(encode.inputs.end(), {"-f", "concat", "-safe", "0", "-i", "clips.txt"});
    encode.input_count = 2;
  }
  encode.graph_path = graph;
  encode.output_label = "[outv]";
  encode.video_options = {"-pix_fmt", "yuv420p", "-r", "30", "-fps_mode", "cfr", "-video_track_timescale", "30000"};
  encode.frame_limit = plan.total_frames();
  run_final_encode(render, encode, output, std::nullopt, "clips", work, plan.total_frames(), plan.fps());
}

}  // namespace tvl::test
