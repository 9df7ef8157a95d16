// Render timeline preview of 200 dubbed cues: with an empty prepared-cue
// cache (every cue decoded, spread over the render profile's threads) and
// with a full one (only the entries' WAV headers are read). Prints the cold
// preview's time over the warm one's for each profile (target: at most 3):
// the medians over --benchmark_repetitions=N runs of each.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alignment/timeline_preview.hpp"
#include "main/render_settings.hpp"
#include "media/render_profiles.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "render_bench_support.hpp"

namespace {

// Measures the timeline preview against a cold and a warm prepared-cue cache and prints their
// ratio. A shared fixture generates the clip, the dubs and the cue list once, and both benchmarks
// build the same request from it, differing only in cache directory. Each benchmark call stores
// its mean seconds in g_cold or g_warm, and main reads these after the benchmarks have run, so the
// summary must come last.
constexpr int CUES = 200;

struct Fixture {
  std::string dir;
  std::string video;
  tvl::Json cues = tvl::Json::array();

  // The clip, the dubs and both caches lie under dir, so this one removal clears them all.
  ~Fixture() { tvl::fs::remove_all(dir); }
  Fixture() {
    dir = tvl::fs::make_temp_dir("tvl_preview_bench_");
    ::setenv("TVL_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
    video = dir + "/video.mp4";
    // The clip lasts 205 s, past the last cue, which starts at 199 s and lasts 0.8 s.
    tvl::bench::run_or_abort(tvl::media::tool_command(
        tvl::media::Tool::Ffmpeg, {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=gray:size=32x32:rate=30:duration=" + std::to_string(CUES + 5), "-c:v",
                                   "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video}));
    for (int i = 0; i < CUES; ++i) {
      // 0.5 s dubs, each its own file (the cache keeps one entry per file).
      const std::string path = dir + "/dub" + std::to_string(i) + ".wav";
      SF_INFO info{};
      info.samplerate = 24000;  // synthesis rate: every cue is resampled
      info.channels = 1;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
      // 12000 samples at 24000 Hz make the 0.5 s dub.
      std::vector<float> samples(12000);
      // A sawtooth from 0 to 0.4975, within full scale, whose step depends on i so that no two
      // dubs hold the same samples. With i = 0, sample 100 is 300 % 200 / 400 = 0.25.
      for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<float>((k * (i + 3)) % 200) / 400.0f;
      sf_write_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
      sf_close(f);
      cues.push_back({{"start", static_cast<double>(i)}, {"duration", 0.8}, {"path", path},
                      {"text", "cue " + std::to_string(i)}});
    }
  }
};

// Built on first use. Both benchmarks call it ahead of their timing loops, so generating the files
// is not timed.
Fixture& fixture() {
  static Fixture f;  // removed at exit
  return f;
}

tvl::alignment::PreviewRequest preview_request(const Fixture& fx, const std::string& cache) {
  tvl::alignment::PreviewRequest request;
  request.video_path = fx.video;
  request.audio_segments = tvl::alignment::decode_cue_list(fx.cues);
  request.strategy = tvl::main::decode_strategy("freeze_frame");
  request.tts_volume = 1.2;
  request.prepared_cache = cache;
  return request;
}

// Indexed by the benchmark argument, in the order of profile_name; an entry stays empty when that
// profile was not run.
std::vector<double> g_cold[3];
std::vector<double> g_warm;

double median(std::vector<double> v) {
  // Zero stands for "no runs", which main tests before it divides or prints.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Mean seconds of one run of `body` over the benchmark's iterations.
template <typename Body>
double timed(benchmark::State& state, Body body) {
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    total += tvl::bench::seconds_of(body);
    ++runs;
  }
  return runs ? total / static_cast<double>(runs) : 0;
}

// i must be 0, 1 or 2, as there is no range check; DenseRange(0, 2) and the loop in main keep to
// that.
const char* profile_name(std::int64_t i) {
  static const char* names[] = {"compatible", "balanced", "fast"};
  return names[i];
}

void BM_PreviewColdCache(benchmark::State& state) {
  Fixture& fx = fixture();
  const tvl::media::RenderSettings render =
      tvl::main::decode_render_profile(std::string(profile_name(state.range(0))), std::nullopt);
  state.SetLabel(std::string(profile_name(state.range(0))) + ", " +
                 std::to_string(tvl::media::render_performance_config(render).threads) + " threads");
  const std::string cache = fx.dir + "/cold_cache";
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptied before every iteration, since the previous one filled it; otherwise the second
    // iteration would find a warm cache. Timing is paused so the removal and the request are not
    // counted.
    tvl::fs::remove_all(cache);
    const tvl::alignment::PreviewRequest request = preview_request(fx, cache);
    state.ResumeTiming();
    // Measured separately from the benchmark's own clock, because main needs the seconds once the
    // state is gone.
    total += tvl::bench::seconds_of(
        [&] { benchmark::DoNotOptimize(tvl::alignment::build_render_timeline_preview(render, request)); });
    ++runs;
  }
  if (runs) g_cold[state.range(0)].push_back(total / static_cast<double>(runs));
}
// Two fixed iterations per profile give one mean per repetition. Real time is used because the
// work is spread over threads.
BENCHMARK(BM_PreviewColdCache)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_PreviewWarmCache(benchmark::State& state) {
  Fixture& fx = fixture();
  const std::string cache = fx.dir + "/warm_cache";
  const tvl::media::RenderSettings render = tvl::bench::profile_in_force();
  const tvl::alignment::PreviewRequest request = preview_request(fx, cache);
  // An untimed first preview fills the cache, so that the timed iterations find every entry in
  // place.
  tvl::alignment::build_render_timeline_preview(render, request);
  g_warm.push_back(
      timed(state, [&] { benchmark::DoNotOptimize(tvl::alignment::build_render_timeline_preview(render, request)); }));
}
// With no fixed iteration count, the library may call the function several times while it settles
// on one; each call adds its mean to g_warm.
BENCHMARK(BM_PreviewWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the ratios can be printed after the benchmarks.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double warm = median(g_warm);
  // Stays zero when a filter left the warm benchmark out; then there is nothing to divide by and
  // no summary is printed.
  if (warm > 0) {
    std::printf("cold / warm preview of %d cues (target <= 3):", CUES);
    for (std::int64_t i = 0; i < 3; ++i) {
      const double cold = median(g_cold[i]);
      // Skips profiles that were not run. A cold median of 0.3 s over a warm one of 0.1 s prints
      // as 3.00 (300 ms).
      if (cold > 0) std::printf(" %s %.2f (%.0f ms)", profile_name(i), cold / warm, cold * 1000);
    }
    std::printf("; warm %.0f ms\n", warm * 1000);
  }
  return 0;
}
