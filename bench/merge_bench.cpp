// Simple merge of a 60 s 720p clip with 40 dubbed cues (24 kHz mono, every
// other one too long for its slot and stretched), without and with burnt
// subtitles, against one plain libx264 encode of the same source at the same
// settings (preset, CRF 18, threads of the render profile in force). Prints
// both ratios (targets: at most 0.15 without subtitles, 1.1 with), wall and
// CPU, as medians over --benchmark_repetitions=N runs of each step.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "merge/merge_entry.hpp"
#include "render_bench_support.hpp"
#include "platform/fs.hpp"
#include "media/tools.hpp"
#include "platform/process.hpp"
#include "runtime/tool_paths.hpp"

namespace {

constexpr int SECONDS = 60;
constexpr int CUES = 40;

struct Fixture {
  std::string dir;
  std::string video;
  tvl::Json cues = tvl::Json::array();
  ~Fixture() { tvl::fs::remove_all(dir); }
  Fixture() {
    dir = tvl::fs::make_temp_dir("tvl_merge_bench_");
    video = dir + "/source.mp4";
    const std::string ffmpeg = tvl::runtime::ffmpeg_exe();
    tvl::bench::make_source_clip(video, SECONDS);
    for (int i = 0; i < CUES; ++i) {
      const std::string dub = dir + "/dub_" + std::to_string(i) + ".wav";
      tvl::bench::run_or_abort({ffmpeg, "-nostdin", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=" + std::to_string(300 + 10 * i) + ":sample_rate=24000:duration=" +
                        (i % 2 ? "1.3" : "1.8"),
                    dub});
      const double start = i * (static_cast<double>(SECONDS) / CUES);
      cues.push_back({{"start", start}, {"end", start + 1.5}, {"path", dub},
                      {"text", "第 " + std::to_string(i) + " 句配音字幕 line " + std::to_string(i)}});
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

tvl::bench::Costs g_plain, g_merge, g_merge_subtitles;


void BM_PlainEncode(benchmark::State& state) {
  Fixture& fx = fixture();
  for (auto _ : state) {
    g_plain.add(tvl::bench::cost_of([&] { tvl::bench::plain_encode(fx.video, fx.dir + "/plain.mp4"); }));
  }
}

void merge_once(bool subtitles, tvl::bench::Costs& costs) {
  Fixture& fx = fixture();
  tvl::merge::MergeRequest request;
  request.video_path = fx.video;
  request.audio_segments = tvl::alignment::decode_cue_list(fx.cues);
  request.output_path = fx.dir + (subtitles ? "/subtitled.mp4" : "/dubbed.mp4");
  if (subtitles) request.subtitle_style = tvl::subtitles::decode_subtitle_style(tvl::Json{{"enabled", true}});
  costs.add(tvl::bench::cost_of([&] {
    if (!tvl::merge::merge_audios_to_video(request)) std::abort();
  }));
}

void BM_SimpleMerge(benchmark::State& state) {
  for (auto _ : state) merge_once(false, g_merge);
}
void BM_SimpleMergeWithSubtitles(benchmark::State& state) {
  for (auto _ : state) merge_once(true, g_merge_subtitles);
}

BENCHMARK(BM_PlainEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SimpleMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SimpleMergeWithSubtitles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const tvl::bench::Cost plain = g_plain.median(), merge = g_merge.median(), subtitled = g_merge_subtitles.median();
  if (plain.wall > 0) {
    std::printf("simple merge / plain encode: wall %.3f without subtitles (target <= 0.15), %.3f with (target <= 1.1); "
                "CPU %.3f without, %.3f with; plain %.2f s wall, %.2f s CPU\n",
                merge.wall / plain.wall, subtitled.wall / plain.wall, merge.cpu / plain.cpu, subtitled.cpu / plain.cpu,
                plain.wall, plain.cpu);
  }
  return 0;
}
