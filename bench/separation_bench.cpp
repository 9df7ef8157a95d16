// Vocal separation: the spectral transform, resampling and file I/O against
// model inference, on a generated model of the real input shape
// (1 × 4 × 3072 × 256), and the transform against the same transform in
// NumPy (bench/separation_numpy_reference.py, run with /usr/bin/python3; the
// window sum cached on both sides, each side's thread count printed).
//
// After the micro benchmarks, a summary over a minute of 48 kHz stereo
// audio prints:
//   - DSP work (STFT, inverse STFT and blending of every chunk, resampling,
//     reading the input and writing both tracks), each step timed alone;
//   - ONNX Runtime time per chunk of the generated model, a stack of 3×3
//     convolutions (width TVL_BENCH_CONV_WIDTH, default 64, depth
//     TVL_BENCH_CONV_LAYERS, default 6): about 300 GFLOP per chunk, the
//     cost estimated for the real MDX-Net model from its architecture
//     (five scales of three 3×3 convolutions each way, 32 channels growing
//     by 32 per scale, over 3072 × 256 bins and frames);
//   - the DSP share of a run: whole separations (read, resample, chunked
//     inference with that model, write) timed end to end, TVL_BENCH_RUNS
//     times (default 3); the share is the part of a run's wall time spent
//     outside the model's calls, median over the runs, with its ratio to the
//     5 % target; beside it the share against the model's time alone
//     (chunks × time per chunk, which a loaded machine makes noisy) and the
//     share the DSP steps would take in series with the model;
//   - the ratio of NumPy's time to ours for one chunk's forward + inverse.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "separation/mdx_inference.hpp"
#include "separation/ort_session.hpp"
#include "separation/stft.hpp"
#include "support/onnx_model.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNfft = 6144, kHop = 1024, kDimF = 3072, kDimT = 256;
constexpr std::size_t kChunk = 261120;
const tvl::separation::MdxParams kParams{kNfft, kHop, kDimF, kDimT, 1.035};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<float> noise(std::size_t n, unsigned seed = 1) {
  std::vector<float> v(n);
  std::uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.8f;
  }
  return v;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void BM_StftForwardChunk(benchmark::State& state) {
  tvl::separation::SpectralTransform t(kNfft, kHop);
  const std::vector<float> audio = noise(2 * kChunk);
  std::vector<float> spectrogram(4 * kDimF * kDimT);
  for (auto _ : state) {
    t.forward(audio.data(), audio.data() + kChunk, kChunk, kDimF, spectrogram.data());
    benchmark::DoNotOptimize(spectrogram.data());
  }
}
BENCHMARK(BM_StftForwardChunk)->Unit(benchmark::kMillisecond);

void BM_StftInverseChunk(benchmark::State& state) {
  tvl::separation::SpectralTransform t(kNfft, kHop);
  const std::vector<float> spectrogram = noise(4 * kDimF * kDimT);
  std::vector<float> out(2 * kChunk);
  for (auto _ : state) {
    t.inverse(spectrogram.data(), kDimF, kDimT, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StftInverseChunk)->Unit(benchmark::kMillisecond);

// A minute at 48 kHz; the second length is a prime (and its 44.1 kHz length
// has the prime factor 16747), as recordings of any length have.
void BM_ResampleMinute48k(benchmark::State& state) {
  const std::size_t frames = static_cast<std::size_t>(state.range(0));
  const std::vector<float> audio = noise(2 * frames);
  for (auto _ : state) {
    auto out = tvl::separation::fourier_resample(audio, frames, 2, frames * 44100 / 48000);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResampleMinute48k)->Arg(2880000)->Arg(2880029)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// body() with standard output (the progress lines) on /dev/null.
template <typename Fn>
void quietly(Fn&& body) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null_fd);
}

void write_wav(const std::string& path, int rate, const std::vector<float>& interleaved, std::size_t frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

std::vector<float> read_wav(const std::string& path, std::size_t& frames) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<float> audio(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_float(f, audio.data(), info.frames);
  sf_close(f);
  frames = static_cast<std::size_t>(info.frames);
  return audio;
}

std::vector<float> channel_major(const std::vector<float>& interleaved, std::size_t frames) {
  std::vector<float> mix(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    mix[i] = interleaved[2 * i];
    mix[frames + i] = interleaved[2 * i + 1];
  }
  return mix;
}

constexpr std::size_t kFrames44 = 60 * 44100;

// Each DSP step alone, with a model that costs nothing (an echo, whose own
// copying is measured and taken off).
struct DspSteps {
  double read = 0, resample = 0, chunks = 0, write = 0;
  double total() const { return read + resample + chunks + write; }
};

DspSteps time_dsp_steps(const std::string& input, const std::string& dir) {
  DspSteps steps;
  const tvl::separation::ModelRun echo = [](const float* data, const std::vector<std::int64_t>& shape) {
    tvl::separation::Tensor t;
    t.shape = shape;
    t.data.assign(data, data + 4 * kDimF * kDimT * shape[0]);
    return t;
  };
  auto t0 = Clock::now();
  std::size_t frames48 = 0;
  const std::vector<float> audio = read_wav(input, frames48);
  steps.read = seconds_since(t0);
  t0 = Clock::now();
  const auto resampled = tvl::separation::fourier_resample(audio, frames48, 2, kFrames44);
  steps.resample = seconds_since(t0);
  const std::vector<float> mix = channel_major(resampled, kFrames44);
  const auto plan = tvl::separation::plan_chunks(kFrames44, kParams);
  const std::vector<float> spectrogram = noise(4 * kDimF * kDimT);
  t0 = Clock::now();
  for (std::size_t i = 0; i < plan.positions.size(); ++i) benchmark::DoNotOptimize(echo(spectrogram.data(), {1, 4, kDimF, kDimT}));
  const double echo_s = seconds_since(t0);
  tvl::separation::SeparatedTracks tracks;
  quietly([&] {
    t0 = Clock::now();
    tracks = tvl::separation::run_mdx_inference(mix, kFrames44, echo, kParams);
    steps.chunks = std::max(0.0, seconds_since(t0) - echo_s);
  });
  t0 = Clock::now();
  write_wav(dir + "/vocals.wav", 44100, tracks.vocals, kFrames44);
  write_wav(dir + "/instrumental.wav", 44100, tracks.instrumental, kFrames44);
  steps.write = seconds_since(t0);
  return steps;
}

// ONNX Runtime alone: the median time of one chunk.
double time_model_chunk(tvl::separation::Session& session) {
  const std::vector<float> spectrogram = noise(4 * kDimF * kDimT);
  session.run_first_output("input", spectrogram.data(), {1, 4, kDimF, kDimT});  // warm-up
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    session.run_first_output("input", spectrogram.data(), {1, 4, kDimF, kDimT});
    times.push_back(seconds_since(t0));
  }
  return median(times);
}

// One whole separation of the input with the session.
struct RunTimes {
  double wall = 0;   // the whole run
  double model = 0;  // inside the model's calls
};

RunTimes time_separation(tvl::separation::Session& session, const std::string& input, const std::string& dir) {
  RunTimes times;
  const tvl::separation::ModelRun model = [&](const float* data, const std::vector<std::int64_t>& shape) {
    const auto start = Clock::now();
    tvl::separation::Tensor out = session.run_first_output("input", data, shape);
    times.model += seconds_since(start);
    return out;
  };
  const auto t0 = Clock::now();
  std::size_t frames48 = 0;
  const std::vector<float> audio = read_wav(input, frames48);
  const std::vector<float> mix =
      channel_major(tvl::separation::fourier_resample(audio, frames48, 2, kFrames44), kFrames44);
  tvl::separation::SeparatedTracks tracks;
  quietly([&] { tracks = tvl::separation::run_mdx_inference(mix, kFrames44, model, kParams); });
  write_wav(dir + "/vocals.wav", 44100, tracks.vocals, kFrames44);
  write_wav(dir + "/instrumental.wav", 44100, tracks.instrumental, kFrames44);
  times.wall = seconds_since(t0);
  return times;
}

// One chunk's forward + inverse: ours and NumPy's.
void compare_with_numpy() {
  tvl::separation::SpectralTransform t(kNfft, kHop);
  const std::vector<float> chunk = noise(2 * kChunk, 3);
  std::vector<float> s(4 * kDimF * kDimT), back(2 * kChunk);
  t.forward(chunk.data(), chunk.data() + kChunk, kChunk, kDimF, s.data());
  const int reps = 10;
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) {
    t.forward(chunk.data(), chunk.data() + kChunk, kChunk, kDimF, s.data());
    t.inverse(s.data(), kDimF, kDimT, back.data());
  }
  const double ours = seconds_since(t0) / reps;
  double numpy = 0;
  int numpy_threads = 0;
  auto r = tvl::proc::run({"/usr/bin/python3", std::string(TVL_BENCH_SOURCE_DIR) + "/bench/separation_numpy_reference.py", "5"});
  if (r.exit_code == 0) std::sscanf(r.stdout_text.c_str(), "%lf threads %d", &numpy, &numpy_threads);
  std::printf("  chunk forward+inverse: ours %.4f s on %zu threads, NumPy %.4f s on %d thread(s), ratio %.2fx"
              " (target >= 3x)\n", ours, tvl::separation::SpectralTransform::threads_for(t.frames_for(kChunk)), numpy,
              numpy_threads, ours > 0 ? numpy / ours : 0.0);
}

// The summary of the header.
void summary() {
  const std::string dir = tvl::fs::make_temp_dir("sep_bench_");
  const int width = env_int("TVL_BENCH_CONV_WIDTH", 64), layers = env_int("TVL_BENCH_CONV_LAYERS", 6);
  const int runs = std::max(1, env_int("TVL_BENCH_RUNS", 3));
  const std::string model = dir + "/conv.onnx";
  tvl::test::onnx::write_model(model, tvl::test::onnx::conv_graph(width, layers));
  tvl::separation::Session session(model, {});
  const std::size_t frames48 = 60 * 48000;
  const std::string input = dir + "/in.wav";
  write_wav(input, 48000, noise(2 * frames48, 7), frames48);

  const DspSteps steps = time_dsp_steps(input, dir);
  const double per_chunk = time_model_chunk(session);
  const std::size_t chunks = tvl::separation::plan_chunks(kFrames44, kParams).positions.size();
  const double model_s = per_chunk * static_cast<double>(chunks);
  std::vector<double> walls, shares, alone_shares, serial_shares;
  for (int i = 0; i < runs; ++i) {
    const RunTimes t = time_separation(session, input, dir);
    walls.push_back(t.wall);
    shares.push_back(100.0 * std::max(0.0, t.wall - t.model) / t.wall);
    alone_shares.push_back(100.0 * std::max(0.0, t.wall - model_s) / t.wall);
    serial_shares.push_back(100.0 * steps.total() / (steps.total() + t.model));
  }
  const double share = median(shares);

  std::printf("\nseparation summary (one minute of 48 kHz stereo, %zu chunks)\n", chunks);
  std::printf("  DSP steps alone: read %.3f s, resample %.3f s, chunk STFT/iSTFT/blend %.3f s, write %.3f s"
              " (sum %.3f s)\n", steps.read, steps.resample, steps.chunks, steps.write, steps.total());
  std::printf("  ONNX Runtime per chunk (conv %d x %d, generated): %.3f s, %.3f s for the run's chunks\n", width,
              layers, per_chunk, model_s);
  std::printf("  separation run: median %.3f s over %d runs\n", median(walls), runs);
  std::printf("  DSP share of a run: %.2f %% of its wall time outside the model's calls (median; target <= 5 %%,"
              " %.2fx the target)\n", share, share / 5.0);
  std::printf("  the same against the model's time alone: %.2f %%; DSP steps in series with the model: %.2f %%\n",
              median(alone_shares), median(serial_shares));
  compare_with_numpy();
  tvl::fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return 0;
}
