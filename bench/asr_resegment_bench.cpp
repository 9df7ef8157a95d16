// Re-segmentation of a 2-hour transcript: 20,000 utterances of mixed Chinese
// and Latin text with word timings. Target: under 100 ms; the counter
// "target_ratio" is the measured time over 100 ms (below 1 meets it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "asr/resegment.hpp"

namespace {

// Gives the same input on every run: the generator has a fixed seed and is read only through the
// remainder operator, so no library distribution can alter the sequence. An utterance gets 4 to 15
// words.
tvl::Json transcript() {
  std::mt19937 rng(2024);
  const char* pieces[] = {"我们", "今天", "模型", "下载", "ModelScope", "它", "是", "支持", "2024", "年", "的", "Hugging", "Face"};
  tvl::Json utterances = tvl::Json::array();
  long clock = 0;
  for (int u = 0; u < 20000; ++u) {
    std::string text;
    tvl::Json words = tvl::Json::array();
    long t = clock;
    const int n = 4 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const std::string piece = pieces[rng() % 13];
      // Marks go into the text only, so where one is added the joined words no longer equal the
      // utterance text. The check on i keeps a mark from standing first.
      if (i > 0 && (rng() % 5) == 0) text += (rng() % 2) ? "，" : "。";
      text += piece;
      const long len = 120 + static_cast<long>(rng() % 200);
      words.push_back({{"text", piece}, {"start_time", t}, {"end_time", t + len}});
      t += len + static_cast<long>(rng() % 60);
    }
    if (rng() % 3) text += "。";
    // t already includes the pause after the last word, so end_time can lie up to 59 past that
    // word's own end.
    utterances.push_back({{"text", text}, {"start_time", clock}, {"end_time", t}, {"words", words},
                          {"additions", {{"speaker", std::to_string(rng() % 3)}}}});
    clock = t + static_cast<long>(rng() % 300);
  }
  return utterances;
}

void BM_Resegment2HourTranscript(benchmark::State& state) {
  const tvl::Json utterances = transcript();
  std::size_t cues = 0;
  double best = 1e9;
  for (auto _ : state) {
    // Timed by hand beside the library's own clock, because the counter needs the fastest single
    // pass; best is in seconds, so 0.05 gives a target_ratio of 0.5.
    const auto t0 = std::chrono::steady_clock::now();
    tvl::Json out = tvl::asr::_resegment_utterances(utterances);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cues = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["cues"] = static_cast<double>(cues);
  // Fastest run over the 100 ms target.
  state.counters["target_ratio"] = best / 0.1;
}
BENCHMARK(BM_Resegment2HourTranscript)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
