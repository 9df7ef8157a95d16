// Timeline planning throughput: plan + validate (and the micro speed-up
// planner) over realistic cue lists of growing size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "timeline/render_timeline.hpp"

namespace {

// Subtitle-like cues: 0.4 to 4 s long, gaps of 0 to 1.5 s, dubs from 60 %
// to 160 % of their slot (so borrowing and stretching both happen), in
// shuffled order.
struct Workload {
  std::vector<tvl::timeline::TimelineCueInput> cues;
  double duration = 0.0;
};

Workload make_workload(std::int64_t n) {
  // The fixed seed makes repeated runs plan the same cues, so their times can be compared.
  std::mt19937_64 rng(12345);
  Workload w;
  w.cues.reserve(static_cast<std::size_t>(n));
  double t = 0.5;
  for (std::int64_t i = 0; i < n; ++i) {
    const double length = 0.4 + static_cast<double>(rng() % 3600) / 1000.0;
    // Start and end are cut to whole milliseconds, for example 1.2347 s becomes 1.234 s.
    const double start = static_cast<double>(static_cast<std::int64_t>(t * 1000.0)) / 1000.0;
    const double end = static_cast<double>(static_cast<std::int64_t>((t + length) * 1000.0)) / 1000.0;
    const double ratio = 0.6 + static_cast<double>(rng() % 1000) / 1000.0;
    // The dub's length follows from the cut times at 44100 samples per second: a 2 s slot with
    // ratio 1.5 gets 132300 samples.
    const auto samples = static_cast<std::int64_t>((end - start) * ratio * 44100.0);
    w.cues.emplace_back(tvl::timeline::TimelineCueInput::Fields{
        .index = i, .source_start = start, .source_end = end, .audio_samples = samples,
        .text = "cue text"});
    // The next cue is placed from this one's end, so time advances through the loop and index i
    // follows source order even after the shuffle.
    t = end + static_cast<double>(rng() % 1500) / 1000.0;
  }
  // Leaves at least 5 s of source after the last cue.
  w.duration = t + 5.0;
  std::shuffle(w.cues.begin(), w.cues.end(), rng);
  return w;
}

void BM_PlanAndValidate(benchmark::State& state) {
  const Workload w = make_workload(state.range(0));
  for (auto _ : state) {
    tvl::timeline::TimelinePlan plan = tvl::timeline::build_timeline_plan(w.cues, w.duration);
    // Using a value taken from the plan keeps the compiler from dropping the work.
    benchmark::DoNotOptimize(plan.total_frames());
  }
  state.SetComplexityN(state.range(0));
  // Counts cues over all iterations, so the reported rate is cues per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Fits the times to a linear model; growth faster than linear shows up as a larger fit error.
BENCHMARK(BM_PlanAndValidate)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_MicroSpeedups(benchmark::State& state) {
  const Workload w = make_workload(state.range(0));
  for (auto _ : state) {
    auto factors = tvl::timeline::plan_micro_speedups(w.cues, w.duration);
    benchmark::DoNotOptimize(factors.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MicroSpeedups)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
