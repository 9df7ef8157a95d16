// Throughput of the JSON writer and reader on a large result-like document.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/pyjson.hpp"

namespace {

// Times writing a document to JSON text, with default options and with ensure_ascii set, and
// reading that text back. One builder makes the document before the timing loop, so its cost stays
// out of the figures. The segment count is the benchmark argument, 64, 512, 4096 and 32768, and is
// also the N of the complexity fit.
tvl::Json make_document(int segments) {
  tvl::Json doc = tvl::Json::object();
  doc["type"] = "result";
  tvl::Json list = tvl::Json::array();
  for (int i = 0; i < segments; ++i) {
    tvl::Json seg = tvl::Json::object();
    seg["index"] = i;
    seg["start"] = i * 1.25;
    seg["end"] = i * 1.25 + 0.987654321;
    // Mixes plain ASCII with two three-byte UTF-8 characters, quotes and a newline, so each
    // segment has text that needs escaping, and more of it under ensure_ascii.
    seg["text"] = "Segment " + std::to_string(i) + " \xe4\xb8\xad\xe6\x96\x87 \"quoted\"\n";
    seg["speaker"] = nullptr;
    list.push_back(std::move(seg));
  }
  doc["segments"] = std::move(list);
  return doc;
}

void BM_Dumps(benchmark::State& state) {
  tvl::Json doc = make_document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = tvl::pyjson::dumps(doc);
    // Summed over the iterations, because SetBytesProcessed takes the total of the whole run.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Dumps)->RangeMultiplier(8)->Range(64, 32768)->Complexity();

void BM_DumpsEnsureAscii(benchmark::State& state) {
  tvl::Json doc = make_document(static_cast<int>(state.range(0)));
  tvl::pyjson::DumpOptions o;
  o.ensure_ascii = true;
  for (auto _ : state) benchmark::DoNotOptimize(tvl::pyjson::dumps(doc, o));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DumpsEnsureAscii)->RangeMultiplier(8)->Range(64, 32768)->Complexity();

void BM_Loads(benchmark::State& state) {
  std::string text = tvl::pyjson::dumps(make_document(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(tvl::pyjson::loads(text));
  // The input text stays the same, so the total is its size times the iterations.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Loads)->RangeMultiplier(8)->Range(64, 32768)->Complexity();

}  // namespace

BENCHMARK_MAIN();
