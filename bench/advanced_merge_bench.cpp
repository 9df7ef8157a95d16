// Exact-timeline merge (freeze_frame and frame_blend) of a 60 s 720p clip
// with 40 dubbed cues, every fourth of them running long so its picture is
// stretched, against one plain libx264 encode of the same source at the same
// settings (preset, CRF 18, threads of the render profile in force).
// Prints both ratios (target: at most 1.25).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "merge/merge_entry.hpp"
#include "render_bench_support.hpp"
#include "platform/fs.hpp"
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
    dir = tvl::fs::make_temp_dir("tvl_advanced_merge_bench_");
    video = dir + "/source.mp4";
    const std::string ffmpeg = tvl::ffmpeg_exe();
    tvl::bench::make_source_clip(video, SECONDS);
    const double slot = static_cast<double>(SECONDS) / CUES;  // 1.5 s
    for (int i = 0; i < CUES; ++i) {
      const std::string dub = dir + "/dub_" + std::to_string(i) + ".wav";
      const std::string length = i % 4 == 0 ? "2.4" : "1.0";
      tvl::bench::run_or_abort({ffmpeg, "-nostdin", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=" + std::to_string(300 + 10 * i) + ":sample_rate=24000:duration=" + length, dub});
      const double start = i * slot;
      cues.push_back({{"start", start}, {"end", start + 1.2}, {"path", dub}, {"text", "line " + std::to_string(i)}});
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_plain = 0, g_freeze = 0, g_blend = 0;


void BM_PlainEncode(benchmark::State& state) {
  Fixture& fx = fixture();
  for (auto _ : state) {
    g_plain = tvl::bench::seconds_of([&] {
      tvl::bench::plain_encode(fx.video, fx.dir + "/plain.mp4");
    });
  }
}

void merge_once(const std::string& strategy, double& seconds) {
  Fixture& fx = fixture();
  tvl::merge::MergeRequest request;
  request.video_path = fx.video;
  request.audio_segments = fx.cues;
  request.output_path = fx.dir + "/" + strategy + ".mp4";
  request.strategy = strategy;
  seconds = tvl::bench::seconds_of([&] {
    if (!tvl::merge::merge_audios_to_video(request)) std::abort();
  });
}

void BM_FreezeFrameMerge(benchmark::State& state) {
  for (auto _ : state) merge_once("freeze_frame", g_freeze);
}
void BM_FrameBlendMerge(benchmark::State& state) {
  for (auto _ : state) merge_once("frame_blend", g_blend);
}

BENCHMARK(BM_PlainEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FreezeFrameMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FrameBlendMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_plain > 0) {
    std::printf("exact-timeline merge / plain encode: %.3f freeze_frame, %.3f frame_blend (target <= 1.25); "
                "plain %.2f s\n",
                g_freeze / g_plain, g_blend / g_plain, g_plain);
  }
  return 0;
}
