// Vocal separation: the spectral transform, resampling and file I/O against
// model inference, on a generated model of the real input shape
// (1 × 4 × 3072 × 256), and the transform against the same transform in
// NumPy (bench/separation_numpy_reference.py, run with /usr/bin/python3).
//
// After the micro benchmarks, one summary run over a minute of 48 kHz
// stereo audio prints:
//   - DSP time (STFT, inverse STFT and blending of every chunk, resampling,
//     reading the input and writing both tracks) per minute of audio;
//   - ONNX Runtime time per chunk of the generated model, a stack of 3×3
//     convolutions (width TVL_BENCH_CONV_WIDTH, default 64, depth
//     TVL_BENCH_CONV_LAYERS, default 6): about 300 GFLOP per chunk, the
//     cost estimated for the real MDX-Net model from its architecture
//     (five scales of three 3×3 convolutions each way, 32 channels growing
//     by 32 per scale, over 3072 × 256 bins and frames);
//   - the DSP share of the whole separation time with that model;
//   - the ratio of NumPy's time to ours for one chunk's forward + inverse.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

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

void BM_ResampleMinute48k(benchmark::State& state) {
  const std::size_t frames = 60 * 48000;
  const std::vector<float> audio = noise(2 * frames);
  for (auto _ : state) {
    auto out = tvl::separation::fourier_resample(audio, frames, 2, 60 * 44100);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResampleMinute48k)->Unit(benchmark::kMillisecond);

// The summary run of the header.
void summary() {
  const std::string dir = tvl::fs::make_temp_dir("sep_bench_");
  const int width = env_int("TVL_BENCH_CONV_WIDTH", 64), layers = env_int("TVL_BENCH_CONV_LAYERS", 6);
  const std::string model = dir + "/conv.onnx";
  tvl::test::onnx::write_model(model, tvl::test::onnx::conv_graph(width, layers));
  tvl::separation::Session session(model, {});

  // ORT time per chunk.
  const std::vector<float> spectrogram = noise(4 * kDimF * kDimT);
  session.run_first_output("input", spectrogram.data(), {1, 4, kDimF, kDimT});  // warm-up
  const int ort_runs = 3;
  auto t0 = Clock::now();
  for (int i = 0; i < ort_runs; ++i) session.run_first_output("input", spectrogram.data(), {1, 4, kDimF, kDimT});
  const double ort_per_chunk = seconds_since(t0) / ort_runs;

  // A minute of 48 kHz stereo: read, resample, chunked DSP (with a model
  // that costs nothing), write both tracks.
  const std::size_t frames48 = 60 * 48000;
  const std::string input = dir + "/in.wav";
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(input.c_str(), SFM_WRITE, &info);
    const auto audio = noise(2 * frames48, 7);
    sf_writef_float(f, audio.data(), static_cast<sf_count_t>(frames48));
    sf_close(f);
  }
  const tvl::separation::ModelRun echo = [](const float* data, const std::vector<std::int64_t>& shape) {
    tvl::separation::Tensor t;
    t.shape = shape;
    t.data.assign(data, data + 4 * kDimF * kDimT * shape[0]);
    return t;
  };
  t0 = Clock::now();
  SF_INFO info{};
  SNDFILE* f = sf_open(input.c_str(), SFM_READ, &info);
  std::vector<float> audio(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_float(f, audio.data(), info.frames);
  sf_close(f);
  const double read_s = seconds_since(t0);
  t0 = Clock::now();
  const std::size_t frames = 60 * 44100;
  const auto resampled = tvl::separation::fourier_resample(audio, frames48, 2, frames);
  const double resample_s = seconds_since(t0);
  std::vector<float> mix(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    mix[i] = resampled[2 * i];
    mix[frames + i] = resampled[2 * i + 1];
  }
  const auto plan = tvl::separation::plan_chunks(frames, kParams);
  // The echo model copies 50 MB per chunk: measured and taken off.
  t0 = Clock::now();
  for (std::size_t i = 0; i < plan.positions.size(); ++i) benchmark::DoNotOptimize(echo(spectrogram.data(), {1, 4, kDimF, kDimT}));
  const double echo_s = seconds_since(t0);
  // The progress lines go to /dev/null meanwhile.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  t0 = Clock::now();
  const auto tracks = tvl::separation::run_mdx_inference(mix, frames, echo, kParams);
  const double chunk_dsp_s = seconds_since(t0) - echo_s;
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null_fd);
  t0 = Clock::now();
  for (const auto* track : {&tracks.vocals, &tracks.instrumental}) {
    SF_INFO out{};
    out.samplerate = 44100;
    out.channels = 2;
    out.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* w = sf_open((dir + "/track.wav").c_str(), SFM_WRITE, &out);
    sf_command(w, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_float(w, track->data(), static_cast<sf_count_t>(frames));
    sf_close(w);
  }
  const double write_s = seconds_since(t0);
  const double dsp_s = read_s + resample_s + chunk_dsp_s + write_s;
  const std::size_t chunks = plan.positions.size();
  const double ort_s = ort_per_chunk * chunks;

  // NumPy against ours: one chunk's forward + inverse.
  tvl::separation::SpectralTransform t(kNfft, kHop);
  const std::vector<float> chunk = noise(2 * kChunk, 3);
  std::vector<float> s(4 * kDimF * kDimT), back(2 * kChunk);
  t.forward(chunk.data(), chunk.data() + kChunk, kChunk, kDimF, s.data());
  const int reps = 10;
  t0 = Clock::now();
  for (int i = 0; i < reps; ++i) {
    t.forward(chunk.data(), chunk.data() + kChunk, kChunk, kDimF, s.data());
    t.inverse(s.data(), kDimF, kDimT, back.data());
  }
  const double ours = seconds_since(t0) / reps;
  double numpy = 0;
  auto r = tvl::proc::run({"/usr/bin/python3", std::string(TVL_BENCH_SOURCE_DIR) + "/bench/separation_numpy_reference.py", "5"});
  if (r.exit_code == 0) numpy = std::atof(r.stdout_text.c_str());

  std::printf("\nseparation summary (one minute of 48 kHz stereo, %zu chunks)\n", chunks);
  std::printf("  read %.3f s, resample %.3f s, chunk STFT/iSTFT/blend %.3f s, write %.3f s\n", read_s, resample_s,
              chunk_dsp_s, write_s);
  std::printf("  DSP per minute of audio: %.3f s\n", dsp_s);
  std::printf("  ONNX Runtime per chunk (conv %d x %d, generated): %.3f s\n", width, layers, ort_per_chunk);
  std::printf("  DSP share of the separation: %.2f %% (target <= 5 %%)\n", 100.0 * dsp_s / (dsp_s + ort_s));
  std::printf("  chunk forward+inverse: ours %.4f s, NumPy %.4f s, ratio %.2fx (target >= 3x)\n", ours, numpy,
              ours > 0 ? numpy / ours : 0.0);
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
