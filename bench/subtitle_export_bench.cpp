// Subtitle-only export of a 60 s 720p clip with 40 cues against one plain
// libx264 encode of the same source with the same settings (preset, CRF,
// threads of the render profile in force; audio copied). Prints the ratio
// export time / plain encode time (target: at most 1.05): after the two
// benchmarks, TVL_BENCH_RUNS (default 3) more pairs, plain encode and export
// one after the other, and the median of the pairs' ratios, of wall time and
// of CPU time (user and system, this process and its children).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "runtime/tool_paths.hpp"
#include "render_bench_support.hpp"
#include "subtitles/subtitle_export.hpp"

namespace {

constexpr int SECONDS = 60;
constexpr int CUES = 40;

struct Fixture {
  std::string dir;
  std::string video;
  std::string cues;
  ~Fixture() { tvl::fs::remove_all(dir); }
  Fixture() {
    dir = tvl::fs::make_temp_dir("tvl_export_bench_");
    video = dir + "/source.mp4";
    tvl::bench::make_source_clip(video, SECONDS);
    tvl::Json list = tvl::Json::array();
    for (int i = 0; i < CUES; ++i) {
      const double start = i * (static_cast<double>(SECONDS) / CUES);
      list.push_back({{"start", start},
                      {"end", start + 1.2},
                      {"text", "第 " + std::to_string(i) + " 句字幕，Subtitle line number " + std::to_string(i)}});
    }
    cues = dir + "/cues.json";
    tvl::fs::write_file_atomic(cues, tvl::pyjson::dumps(list));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_export_seconds = 0;
double g_plain_seconds = 0;
double g_last_cpu = 0;  // CPU seconds of the last plain encode or export

// One plain encode of the fixture's clip: its seconds, or a negative value
// when ffmpeg fails.
double plain_encode_seconds() {
  Fixture& fx = fixture();
  const double cpu0 = tvl::bench::cpu_seconds();
  const double wall = tvl::bench::seconds_of([&] {
    std::vector<std::string> argv = {tvl::runtime::ffmpeg_exe(), "-y"};
    const tvl::media::RenderSettings render = tvl::bench::profile_in_force();
    for (const auto& a : tvl::media::render_filter_thread_args(render)) argv.push_back(a);
    argv.insert(argv.end(), {"-i", fx.video});
    for (const auto& a : tvl::media::render_video_encoder_args(render, "18")) argv.push_back(a);
    argv.insert(argv.end(), {"-c:a", "copy", fx.dir + "/plain.mp4"});
    tvl::proc::RunOptions options;
    options.stdout_mode = tvl::proc::Output::Discard;
    options.stderr_mode = tvl::proc::Output::Discard;
    if (tvl::proc::run(argv, options).exit_code != 0) std::abort();
  });
  g_last_cpu = tvl::bench::cpu_seconds() - cpu0;
  return wall;
}

double export_seconds() {
  Fixture& fx = fixture();
  const double cpu0 = tvl::bench::cpu_seconds();
  const double wall = tvl::bench::seconds_of([&] {
    tvl::subtitles::export_subtitle_video(tvl::bench::profile_in_force(), fx.video, fx.cues,
                                          fx.dir + "/out/subtitled.mp4");
  });
  g_last_cpu = tvl::bench::cpu_seconds() - cpu0;
  return wall;
}

void BM_PlainEncode(benchmark::State& state) {
  for (auto _ : state) g_plain_seconds = plain_encode_seconds();
}

void BM_SubtitleExport(benchmark::State& state) {
  for (auto _ : state) g_export_seconds = export_seconds();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

BENCHMARK(BM_PlainEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SubtitleExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_plain_seconds > 0 && g_export_seconds > 0) {
    std::printf("subtitle export / plain encode: %.3f (export %.2f s, plain %.2f s, target <= 1.05)\n",
                g_export_seconds / g_plain_seconds, g_export_seconds, g_plain_seconds);
  }
  const char* runs_env = std::getenv("TVL_BENCH_RUNS");
  const int runs = std::max(1, runs_env && *runs_env ? std::atoi(runs_env) : 3);
  std::vector<double> plains, exports, ratios, plain_cpus, export_cpus, cpu_ratios;
  for (int i = 0; i < runs; ++i) {
    plains.push_back(plain_encode_seconds());
    plain_cpus.push_back(g_last_cpu);
    exports.push_back(export_seconds());
    export_cpus.push_back(g_last_cpu);
    ratios.push_back(exports.back() / plains.back());
    cpu_ratios.push_back(export_cpus.back() / plain_cpus.back());
  }
  std::printf("median of %d pairs: ratio %.3f (export %.2f s, plain %.2f s, target <= 1.05); CPU ratio %.3f "
              "(export %.2f s, plain %.2f s)\n",
              runs, median(ratios), median(exports), median(plains), median(cpu_ratios), median(export_cpus),
              median(plain_cpus));
  return 0;
}
