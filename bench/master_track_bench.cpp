// Writing one hour of master track from prepared cues, against copying a
// file of the same size on the same disk.
//
// The scratch folder is TVL_BENCH_DIR when set, else the system temporary
// directory. Peak memory: run under /usr/bin/time -v.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "alignment/master_track.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "timeline/render_timeline.hpp"

namespace {

constexpr int kRate = 44100;
constexpr int kDistinctCues = 20;
constexpr int kCueSeconds = 4;
constexpr int kSlotSeconds = 6;
// 600 cues, one per slot, so each of the 20 distinct files is used 30 times.
constexpr int kCues = 3600 / kSlotSeconds;

// Scratch data shared by the three benchmarks. The order in the constructor matters: the first
// master needs the cue files and the plan, and the copy source needs that master to get its size.
struct Fixture {
  std::string dir;
  std::string master;
  std::string copy_source;
  std::string copy_target;
  std::map<std::int64_t, std::string> prepared;
  std::unique_ptr<tvl::timeline::TimelinePlan> plan;

  Fixture() {
    const char* env = std::getenv("TVL_BENCH_DIR");
    dir = tvl::fs::make_temp_dir("tvl_master_bench_", env ? env : "");
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
    std::vector<std::string> files;
    // Interleaved stereo, hence the factor 2: 4 s at 44,100 Hz make 352,800 floats.
    // sf_writef_float counts frames, not floats, so the write below passes half of that, 176,400.
    std::vector<float> frames(static_cast<std::size_t>(kCueSeconds) * kRate * 2);
    for (int k = 0; k < kDistinctCues; ++k) {
      for (float& x : frames) x = noise(rng);
      const std::string path = tvl::paths::join(dir, "cue_" + std::to_string(k) + ".wav");
      SF_INFO info{};
      info.samplerate = kRate;
      info.channels = 2;
      info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
      SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
      sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size() / 2));
      sf_close(f);
      files.push_back(path);
    }
    std::vector<tvl::timeline::TimelineCueInput> cues;
    for (int i = 0; i < kCues; ++i) {
      // Cue i runs from second 6i + 1 to 6i + 5: cue 1 covers 7 to 11 and the last, 599, covers
      // 3595 to 3599, inside the 3600 s plan. audio_samples counts one channel, and 176,400 of
      // them fill the 4 s exactly.
      cues.emplace_back(tvl::timeline::TimelineCueInput::Fields{
          .index = i, .source_start = i * kSlotSeconds + 1.0, .source_end = i * kSlotSeconds + 5.0,
          .audio_samples = static_cast<std::int64_t>(kCueSeconds) * kRate});
      prepared[i] = files[static_cast<std::size_t>(i % kDistinctCues)];
    }
    plan = std::make_unique<tvl::timeline::TimelinePlan>(tvl::timeline::build_timeline_plan(cues, 3600.0));
    master = tvl::paths::join(dir, "master.wav");
    copy_source = tvl::paths::join(dir, "copy_source.bin");
    copy_target = tvl::paths::join(dir, "copy_target.bin");
    tvl::alignment::write_master_audio(*plan, prepared, master);
    // A separate file, so that rewriting master in its benchmark leaves the input of the copies
    // alone.
    std::filesystem::copy_file(master, copy_source, std::filesystem::copy_options::overwrite_existing);
  }
  ~Fixture() { tvl::fs::remove_all(dir); }
};

Fixture& fixture() {
  // Built on first use, which each benchmark does before its timed loop, so the setup stays out of
  // the results.
  static Fixture f;
  return f;
}

void BM_WriteMasterOneHour(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    tvl::alignment::write_master_audio(*f.plan, f.prepared, f.master);
  }
  // Total bytes over all iterations, which the library turns into a rate comparable with the two
  // copies.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(f.master)));
}

// Plain read/write copy with a 1 MiB buffer.
void BM_CopySameSizeReadWrite(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    int in = ::open(f.copy_source.c_str(), O_RDONLY);
    int out = ::open(f.copy_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
      // A short write counts as a failure too, as the rest of the block would be missing from the
      // copy.
      if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) state.SkipWithError("write failed");
    }
    ::close(in);
    ::close(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(f.copy_source)));
}

// The library's file copy (copy_file_range / sendfile where available).
void BM_CopySameSizeCopyFile(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The target may remain from an earlier iteration or from the read/write benchmark; without
    // overwrite_existing copy_file would throw.
    std::filesystem::copy_file(f.copy_source, f.copy_target, std::filesystem::copy_options::overwrite_existing);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(f.copy_source)));
}

}  // namespace

// Without UseRealTime, iterations are added until 3 s of CPU time, and the byte rate is per CPU
// second as well.
BENCHMARK(BM_WriteMasterOneHour)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_CopySameSizeReadWrite)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_CopySameSizeCopyFile)->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
