// Exact-timeline merges against one plain libx264 encode at the same
// settings (preset, CRF 18, threads of the render profile in force) of the
// frames the output holds (the merged file itself: its stretches add frames)
// for the first three rows, of the source for the dense one:
//   - freeze_frame and frame_blend of a 60 s 720p clip with 40 dubbed cues,
//     every fourth running long so its picture is stretched (wall and CPU);
//   - freeze_frame and frame_blend of a 5 min 720p clip with 300 cues, every
//     fourth running long: more than 256 chunks, the segmented render (wall
//     and CPU time);
//   - the same with every cue running long (Stretched: nearly every cue's
//     picture stretched, 9,000 source frames become about 13,200);
//   - frame_blend of a 1080p clip with a cue every 0.8 s, every third running
//     long (CPU time); its length is --dense_seconds=N (default 120; the
//     10 min case is 600).
// Prints every ratio (medians over --benchmark_repetitions=N runs of each
// step); the long rows also the share of the cue preparation and planning;
// at the end the peak memory of this process and of its largest child (run
// one row alone with --benchmark_filter to read it for that row).
// Select rows with --benchmark_filter (e.g. Short, Long, Dense).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alignment/timeline_preparation.hpp"
#include "media/render_profiles.hpp"
#include "main/render_settings.hpp"
#include "merge/merge_entry.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "render_bench_support.hpp"
#include "runtime/tool_paths.hpp"

namespace {

int g_dense_seconds = 120;

// A source clip and its cues: one every `spacing` seconds with a slot of
// `slot` seconds, every `long_every`-th with a dub of `long_dub` seconds,
// the others of `short_dub` seconds.
struct Fixture {
  std::string dir;
  std::string video;
  tvl::Json cues = tvl::Json::array();
  ~Fixture() { tvl::fs::remove_all(dir); }
  Fixture(int seconds, const std::string& size, int count, double spacing, double slot, int long_every,
          double long_dub, double short_dub) {
    dir = tvl::fs::make_temp_dir("tvl_advanced_merge_bench_");
    video = dir + "/source.mp4";
    tvl::bench::make_source_clip(video, seconds, size);
    const std::string ffmpeg = tvl::runtime::ffmpeg_exe();
    for (int i = 0; i < count; ++i) {
      const std::string dub = dir + "/dub_" + std::to_string(i) + ".wav";
      const double length = i % long_every == 0 ? long_dub : short_dub;
      tvl::bench::run_or_abort({ffmpeg, "-nostdin", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=" + std::to_string(300 + 10 * (i % 50)) +
                                    ":sample_rate=24000:duration=" + std::to_string(length),
                                dub});
      const double start = i * spacing;
      cues.push_back({{"start", start}, {"end", start + slot}, {"path", dub}, {"text", "line " + std::to_string(i)}});
    }
  }
};

Fixture& short_fixture() {
  static Fixture f(60, "1280x720", 40, 1.5, 1.2, 4, 2.4, 1.0);
  return f;
}
Fixture& long_fixture() {
  static Fixture f(300, "1280x720", 300, 1.0, 0.8, 4, 1.6, 0.5);
  return f;
}
Fixture& stretched_fixture() {
  static Fixture f(300, "1280x720", 300, 1.0, 0.8, 1, 1.6, 1.6);
  return f;
}
Fixture& dense_fixture() {
  static Fixture f(g_dense_seconds, "1920x1080", static_cast<int>(g_dense_seconds / 0.8), 0.8, 0.6, 3, 1.2, 0.4);
  return f;
}

struct Row {
  tvl::bench::Costs plain, freeze, blend, preparation;
};
Row g_short, g_long, g_stretched, g_dense;

tvl::bench::Cost plain_once(Fixture& fx) {
  return tvl::bench::cost_of([&] { tvl::bench::plain_encode(fx.video, fx.dir + "/plain.mp4"); });
}

tvl::bench::Cost merge_once(Fixture& fx, const std::string& strategy) {
  tvl::merge::MergeRequest request;
  request.video_path = fx.video;
  request.audio_segments = tvl::alignment::decode_cue_list(fx.cues);
  request.output_path = fx.dir + "/" + strategy + ".mp4";
  request.strategy = tvl::main::decode_strategy(strategy);
  request.profile_variable = tvl::main::render_profile_variable();
  return tvl::bench::cost_of([&] {
    if (!tvl::merge::merge_audios_to_video(request)) std::abort();
  });
}

// The plain encode of a freeze_frame merge's output (merged first, untimed,
// when no earlier step left it): the frames the merges must encode.
tvl::bench::Cost plain_of_output_once(Fixture& fx) {
  const std::string merged = fx.dir + "/freeze_frame.mp4";
  if (!tvl::paths::exists(merged)) merge_once(fx, "freeze_frame");
  return tvl::bench::cost_of([&] { tvl::bench::plain_encode(merged, fx.dir + "/plain.mp4"); });
}

void BM_ShortPlainEncode(benchmark::State& state) {
  for (auto _ : state) g_short.plain.add(plain_of_output_once(short_fixture()));
}
void BM_ShortFreezeFrameMerge(benchmark::State& state) {
  for (auto _ : state) g_short.freeze.add(merge_once(short_fixture(), "freeze_frame"));
}
void BM_ShortFrameBlendMerge(benchmark::State& state) {
  for (auto _ : state) g_short.blend.add(merge_once(short_fixture(), "frame_blend"));
}
void BM_LongPlainEncode(benchmark::State& state) {
  for (auto _ : state) g_long.plain.add(plain_of_output_once(long_fixture()));
}
void BM_LongFreezeFrameMerge(benchmark::State& state) {
  for (auto _ : state) g_long.freeze.add(merge_once(long_fixture(), "freeze_frame"));
}
void BM_StretchedPlainEncode(benchmark::State& state) {
  for (auto _ : state) g_stretched.plain.add(plain_of_output_once(stretched_fixture()));
}
void BM_StretchedFreezeFrameMerge(benchmark::State& state) {
  for (auto _ : state) g_stretched.freeze.add(merge_once(stretched_fixture(), "freeze_frame"));
}
void BM_StretchedFrameBlendMerge(benchmark::State& state) {
  for (auto _ : state) g_stretched.blend.add(merge_once(stretched_fixture(), "frame_blend"));
}
void BM_LongFrameBlendMerge(benchmark::State& state) {
  for (auto _ : state) g_long.blend.add(merge_once(long_fixture(), "frame_blend"));
}
// The cue preparation and planning alone (what the merge does before its
// picture encode), so that the render's own share can be told apart.
tvl::bench::Cost preparation_once(Fixture& fx) {
  const std::string work = tvl::fs::make_temp_dir("tvl_advanced_merge_bench_prep_");
  const tvl::media::RenderSettings render = tvl::bench::profile_in_force();
  const tvl::alignment::CueList cues = tvl::alignment::decode_cue_list(fx.cues);
  const tvl::bench::Cost cost = tvl::bench::cost_of(
      [&] { tvl::alignment::detail::prepare_advanced_timeline(render, fx.video, cues, work, 1.2); });
  tvl::fs::remove_all(work);
  return cost;
}
void BM_LongTimelinePreparation(benchmark::State& state) {
  for (auto _ : state) g_long.preparation.add(preparation_once(long_fixture()));
}
void BM_DenseTimelinePreparation(benchmark::State& state) {
  for (auto _ : state) g_dense.preparation.add(preparation_once(dense_fixture()));
}
void BM_DensePlainEncode(benchmark::State& state) {
  for (auto _ : state) g_dense.plain.add(plain_once(dense_fixture()));
}
void BM_DenseFrameBlendMerge(benchmark::State& state) {
  for (auto _ : state) g_dense.blend.add(merge_once(dense_fixture(), "frame_blend"));
}

BENCHMARK(BM_ShortPlainEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ShortFreezeFrameMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ShortFrameBlendMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LongPlainEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LongFreezeFrameMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LongFrameBlendMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StretchedPlainEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StretchedFreezeFrameMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StretchedFrameBlendMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LongTimelinePreparation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DensePlainEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DenseFrameBlendMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DenseTimelinePreparation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Takes --dense_seconds=N out of the arguments.
void read_options(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    constexpr const char* option = "--dense_seconds=";
    if (std::strncmp(argv[i], option, std::strlen(option)) == 0) {
      g_dense_seconds = std::max(10, std::atoi(argv[i] + std::strlen(option)));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

// One long row: each strategy that ran against the plain encode of the output.
void print_long_row(const char* row, const tvl::bench::Cost& plain, const tvl::bench::Cost& freeze,
                    const tvl::bench::Cost& blend) {
  if (plain.wall <= 0) return;
  if (freeze.wall > 0) {
    std::printf("%s, freeze_frame: merge / plain encode of the output wall %.3f, CPU %.3f (target <= 1.1); "
                "plain %.2f s wall, %.2f s CPU\n",
                row, freeze.wall / plain.wall, freeze.cpu / plain.cpu, plain.wall, plain.cpu);
  }
  if (blend.wall > 0) {
    std::printf("%s, frame_blend: merge / plain encode of the output wall %.3f, CPU %.3f (target <= 1.2); "
                "plain %.2f s wall, %.2f s CPU\n",
                row, blend.wall / plain.wall, blend.cpu / plain.cpu, plain.wall, plain.cpu);
  }
}

// The medians of every row that ran.
void print_ratios() {
  const tvl::bench::Cost short_plain = g_short.plain.median(), freeze = g_short.freeze.median(),
                         short_blend = g_short.blend.median();
  const tvl::bench::Cost long_plain = g_long.plain.median(), long_freeze = g_long.freeze.median(),
                         long_blend = g_long.blend.median(), long_preparation = g_long.preparation.median();
  const tvl::bench::Cost dense_plain = g_dense.plain.median(), dense_blend = g_dense.blend.median(),
                         dense_preparation = g_dense.preparation.median();
  if (short_plain.wall > 0 && freeze.wall > 0 && short_blend.wall > 0) {
    std::printf("60 s 720p, 40 cues: merge / plain encode wall %.3f freeze_frame, %.3f frame_blend "
                "(target <= 1.05 / 1.1); CPU %.3f freeze_frame, %.3f frame_blend; plain %.2f s wall, %.2f s CPU\n",
                freeze.wall / short_plain.wall, short_blend.wall / short_plain.wall,
                freeze.cpu / short_plain.cpu, short_blend.cpu / short_plain.cpu, short_plain.wall,
                short_plain.cpu);
  }
  print_long_row("5 min 720p, 300 cues, every fourth long", long_plain, long_freeze, long_blend);
  print_long_row("5 min 720p, 300 cues, every one long", g_stretched.plain.median(), g_stretched.freeze.median(),
                 g_stretched.blend.median());
  if (long_plain.wall > 0 && long_blend.wall > 0) {
    if (long_preparation.cpu > 0) {
      std::printf("  of which the cue preparation and planning: %.3f CPU (render alone %.3f)\n",
                  long_preparation.cpu / long_plain.cpu,
                  (long_blend.cpu - long_preparation.cpu) / long_plain.cpu);
    }
  }
  if (dense_plain.cpu > 0 && dense_blend.cpu > 0) {
    std::printf("%d s 1080p, a cue every 0.8 s, frame_blend: merge / plain encode CPU %.3f (target <= 1.3), "
                "wall %.3f; plain %.2f s wall, %.2f s CPU\n",
                g_dense_seconds, dense_blend.cpu / dense_plain.cpu, dense_blend.wall / dense_plain.wall,
                dense_plain.wall, dense_plain.cpu);
    if (dense_preparation.cpu > 0) {
      std::printf("  of which the cue preparation and planning: %.3f CPU (render alone %.3f)\n",
                  dense_preparation.cpu / dense_plain.cpu,
                  (dense_blend.cpu - dense_preparation.cpu) / dense_plain.cpu);
    }
  }
}

}  // namespace

// The peak resident memory of this process and of its largest child.
void print_peak_memory() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  std::printf("peak memory: this process %.0f MB, largest child %.0f MB (target <= 400)\n",
              static_cast<double>(self.ru_maxrss) / 1024.0, static_cast<double>(children.ru_maxrss) / 1024.0);
}

int main(int argc, char** argv) {
  read_options(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  print_peak_memory();
  return 0;
}
