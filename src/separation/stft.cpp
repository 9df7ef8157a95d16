/*
 * Turns stereo samples into spectrograms and back with FFTW, and resamples whole recordings in the
 * frequency domain. SpectralTransform caches plans, work buffers and window sums by frame count;
 * forward mirror-pads, windows and transforms the frames, and inverse transforms them back,
 * overlap-adds them and divides by the summed squared windows. Both spread the work over threads
 * by channel and frame range. Because they write to the object's own buffers, calls on one object
 * must not overlap; parallel users need one object each. stft_forward and stft_inverse wrap a
 * transform made for a single call. Plans are made and destroyed under one lock but executed
 * outside it.
 */
#include "separation/stft.hpp"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>

#include "platform/errors.hpp"

namespace tvl::separation {
namespace {

// FFTW's planner is not thread-safe; plans are made under this lock.
std::mutex& planner_mutex() {
  // One lock serves the double-precision plans of SpectralTransform and the single-precision ones
  // of fourier_resample.
  static std::mutex m;
  return m;
}

struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};

template <typename T>
T* fftw_array(std::size_t n) {
  // Asks for at least one element, so that a null result can only mean that memory ran out.
  // fftw_malloc also gives the alignment FFTW's vector code wants.
  void* p = fftw_malloc(sizeof(T) * (n ? n : 1));
  if (!p) throw std::bad_alloc();
  return static_cast<T*>(p);
}

// Side of the square tiles in which spectrograms are transposed, in frames and bins.
constexpr std::size_t kTile = 32;

// FFTW threads per channel of a whole-recording resampling.
constexpr int kResampleThreads = 4;

// Frame ranges per channel: each range of each channel is one task.
constexpr std::size_t kRangesPerChannel = 4;

// Runs task(channel, range) for both channels and every range, on as many
// threads as there are tasks (the caller's thread takes the first).
template <typename Fn>
void run_tasks(std::size_t ranges, Fn& task) {
  std::vector<std::thread> helpers;
  // Task i stands for channel i / ranges and range i % ranges: with 4 ranges, task 5 is range 1 of
  // channel 1. A task must not throw, since an exception leaving a std::thread ends the program.
  for (std::size_t i = 1; i < 2 * ranges; ++i)
    helpers.emplace_back([&task, i, ranges] { task(static_cast<int>(i / ranges), i % ranges); });
  task(0, 0);
  for (auto& h : helpers) h.join();
}

}  // namespace

// Buffers of one frame count (frames × n_fft reals and frames × bins complex
// values per channel) and plans over ranges of frames: each range of each
// channel is one task, so that the work spreads over several threads.
struct SpectralTransform::Plans {
  std::size_t frames = 0;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [begin, end) of frames
  std::unique_ptr<double, FftwFree> real[2];
  std::unique_ptr<fftw_complex, FftwFree> spectrum[2];
  std::vector<fftw_plan> r2c[2], c2r[2];  // per range
  // The body runs before the members are destroyed, so the plans go while their buffers still
  // exist. Null entries are skipped because a failed planning leaves them in the lists.
  ~Plans() {
    std::lock_guard<std::mutex> lock(planner_mutex());
    for (int c = 0; c < 2; ++c) {
      for (auto p : r2c[c])
        if (p) fftw_destroy_plan(p);
      for (auto p : c2r[c])
        if (p) fftw_destroy_plan(p);
    }
  }
};

SpectralTransform::SpectralTransform(int n_fft, int hop_length) : n_fft_(n_fft), hop_(hop_length) {
  if (n_fft < 2 || hop_length < 1) throw ValueError("invalid transform parameters");
  window_.resize(static_cast<std::size_t>(n_fft));
  // Dividing by n_fft gives the periodic Hann window, without a closing zero: n_fft 4 yields 0,
  // 0.5, 1, 0.5.
  for (int n = 0; n < n_fft; ++n) window_[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / n_fft);
}

SpectralTransform::~SpectralTransform() = default;

std::size_t SpectralTransform::frames_for(std::size_t n) const {
  // Counts the frames after padding by n_fft / 2 on both sides. With n_fft 6144 and hop 1024,
  // 261120 samples are padded to 267264 and give 1 + 261120 / 1024 = 256 frames. The test for a
  // too short input keeps the unsigned subtraction from wrapping.
  const std::size_t padded = n + 2 * static_cast<std::size_t>(n_fft_ / 2);
  if (padded < static_cast<std::size_t>(n_fft_)) return 0;
  return 1 + (padded - n_fft_) / hop_;
}

std::size_t SpectralTransform::samples_for(std::size_t frames) const {
  if (frames == 0) return 0;
  // Length of the overlap-added signal without the padding on both sides: 256 frames with n_fft
  // 6144 and hop 1024 give 267264 − 6144 = 261120 samples. Samples beyond the last whole hop are
  // not recovered.
  const std::size_t out_len = n_fft_ + (frames - 1) * hop_;
  const std::size_t margins = 2 * static_cast<std::size_t>(n_fft_ / 2);
  return out_len > margins ? out_len - margins : 0;
}

std::size_t SpectralTransform::kept_bins(int dim_f) const {
  const std::size_t b = static_cast<std::size_t>(bins());
  // A negative dim_f keeps no bins, and one above the transform's own count is capped.
  return dim_f < 0 ? 0 : std::min(b, static_cast<std::size_t>(dim_f));
}

std::size_t SpectralTransform::threads_for(std::size_t frames) {
  // Both channels get up to four ranges but no more than there are frames: 256 frames use 8
  // threads, 3 frames use 6.
  return 2 * std::max<std::size_t>(1, std::min(frames, kRangesPerChannel));
}

SpectralTransform::Plans& SpectralTransform::plans_for(std::size_t frames) {
  // A reference into the cache. It is filled only once all plans exist, so after a failure the
  // entry stays empty and the next call plans again.
  auto& slot = plans_[frames];
  if (slot) return *slot;
  auto plans = std::make_unique<Plans>();
  plans->frames = frames;
  const int n = n_fft_;
  const int b = bins();
  const std::size_t parts = threads_for(frames) / 2;
  // Integer division gives neighbouring ranges the same border, so no frame is lost or taken
  // twice: 10 frames in 4 parts become 0–2, 2–5, 5–7 and 7–10.
  for (std::size_t p = 0; p < parts; ++p) plans->ranges.emplace_back(frames * p / parts, frames * (p + 1) / parts);
  // Must stay declared after `plans`: on an exception the lock is then released first, and the
  // destructor of Plans can take it again. The other order would deadlock.
  std::lock_guard<std::mutex> lock(planner_mutex());
  for (int c = 0; c < 2; ++c) {
    plans->real[c].reset(fftw_array<double>(frames * n));
    plans->spectrum[c].reset(fftw_array<fftw_complex>(frames * b));
    for (const auto& [begin, end] : plans->ranges) {
      const int howmany = static_cast<int>(end - begin);
      double* real = plans->real[c].get() + begin * n;
      fftw_complex* spectrogram = plans->spectrum[c].get() + begin * b;
      // Each frame is one transform of contiguous values: real frames lie n apart and spectra b
      // apart. FFTW_ESTIMATE plans without running trial transforms on the arrays.
      fftw_plan r2c = fftw_plan_many_dft_r2c(1, &n, howmany, real, nullptr, 1, n, spectrogram, nullptr, 1, b, FFTW_ESTIMATE);
      fftw_plan c2r = fftw_plan_many_dft_c2r(1, &n, howmany, spectrogram, nullptr, 1, b, real, nullptr, 1, n, FFTW_ESTIMATE);
      // Stored before the null check, so that when only one of the two was made, the destructor
      // still frees it.
      plans->r2c[c].push_back(r2c);
      plans->c2r[c].push_back(c2r);
      if (!r2c || !c2r) throw RuntimeError("cannot plan the spectral transform");
    }
  }
  slot = std::move(plans);
  return *slot;
}

const std::vector<double>& SpectralTransform::window_sum(std::size_t frames) {
  auto& sum = window_sums_[frames];
  if (sum.empty()) {
    // Squared because the window is applied twice, once in forward and once in inverse. `frames`
    // must be at least 1, or frames − 1 would wrap; inverse returns early for 0.
    sum.assign(n_fft_ + (frames - 1) * hop_, 0.0);
    for (std::size_t t = 0; t < frames; ++t) {
      double* at = sum.data() + t * hop_;
      for (int n = 0; n < n_fft_; ++n) at[n] += window_[n] * window_[n];
    }
  }
  return sum;
}

void SpectralTransform::forward(const float* left, const float* right, std::size_t n, int dim_f, float* out) {
  const std::size_t half = static_cast<std::size_t>(n_fft_ / 2);
  // The mirror reads up to x[half] on the left and down to x[n − 1 − half] on the right, so at
  // least half + 1 samples are needed.
  if (n <= half) throw ValueError("chunk of " + std::to_string(n) + " samples is too short to mirror-pad");
  const std::size_t frames = frames_for(n);
  const std::size_t kept = kept_bins(dim_f);
  const std::size_t b = static_cast<std::size_t>(bins());
  Plans& plans = plans_for(frames);
  const float* channels[2] = {left, right};
  for (int c = 0; c < 2; ++c) {
    const float* x = channels[c];
    std::vector<double>& padded = padded_[c];
    padded.resize(n + 2 * half);
    double* p = padded.data();
    // The edge samples themselves are not repeated: with half 2, the samples a b c d become c b a
    // b c d c b.
    for (std::size_t i = 0; i < half; ++i) p[i] = x[half - i];
    for (std::size_t i = 0; i < n; ++i) p[half + i] = x[i];
    for (std::size_t i = 0; i < half; ++i) p[half + n + i] = x[n - 2 - i];
  }
  // Each task has its own frames, its own plan and its own columns of `out`, so the tasks need no
  // lock among themselves.
  auto task = [&](int c, std::size_t r) {
    const auto [begin, end] = plans.ranges[r];
    const double* p = padded_[c].data();
    double* real = plans.real[c].get();
    for (std::size_t t = begin; t < end; ++t) {
      const double* src = p + t * hop_;
      double* dst = real + t * n_fft_;
      for (int k = 0; k < n_fft_; ++k) dst[k] = src[k] * window_[k];
    }
    fftw_execute(plans.r2c[c][r]);
    const fftw_complex* spectrogram = plans.spectrum[c].get();
    // The planes follow each other as left real, left imaginary, right real, right imaginary, each
    // with kept × frames values.
    float* re = out + (2 * c) * kept * frames;
    float* im = out + (2 * c + 1) * kept * frames;
    // Frames × bins to bins × frames, in tiles that stay in the cache.
    for (std::size_t t0 = begin; t0 < end; t0 += kTile)
      for (std::size_t k0 = 0; k0 < kept; k0 += kTile) {
        const std::size_t t1 = std::min(end, t0 + kTile), k1 = std::min(kept, k0 + kTile);
        for (std::size_t k = k0; k < k1; ++k)
          for (std::size_t t = t0; t < t1; ++t) {
            re[k * frames + t] = static_cast<float>(spectrogram[t * b + k][0]);
            im[k * frames + t] = static_cast<float>(spectrogram[t * b + k][1]);
          }
      }
  };
  run_tasks(plans.ranges.size(), task);
}

void SpectralTransform::inverse(const float* spectrogram, std::size_t freq, std::size_t frames, float* out) {
  if (frames == 0) return;
  const std::size_t b = static_cast<std::size_t>(bins());
  // Bins beyond what the transform has are ignored, but the offsets into the input still use
  // `freq`, its true row count.
  const std::size_t used = std::min(freq, b);
  const std::size_t half = static_cast<std::size_t>(n_fft_ / 2);
  const std::size_t out_len = n_fft_ + (frames - 1) * hop_;
  const std::size_t kept = samples_for(frames);
  Plans& plans = plans_for(frames);
  // Worked out before the threads start, so that they only read the cached sum.
  const std::vector<double>& wsum = window_sum(frames);
  // FFTW's transforms are unnormalised: a forward and an inverse pass multiply the signal by
  // n_fft.
  const double scale = 1.0 / n_fft_;
  const bool even = n_fft_ % 2 == 0;
  auto task = [&](int c, std::size_t r) {
    const auto [begin, end] = plans.ranges[r];
    const float* re = spectrogram + (2 * c) * freq * frames;
    const float* im = spectrogram + (2 * c + 1) * freq * frames;
    fftw_complex* z = plans.spectrum[c].get();
    for (std::size_t t0 = begin; t0 < end; t0 += kTile)
      for (std::size_t k0 = 0; k0 < used; k0 += kTile) {
        const std::size_t t1 = std::min(end, t0 + kTile), k1 = std::min(used, k0 + kTile);
        for (std::size_t t = t0; t < t1; ++t)
          for (std::size_t k = k0; k < k1; ++k) {
            z[t * b + k][0] = re[k * frames + t];
            z[t * b + k][1] = im[k * frames + t];
          }
      }
    for (std::size_t t = begin; t < end; ++t) {
      fftw_complex* row = z + t * b;
      // Missing upper bins have to be cleared on every call, because the buffer still holds values
      // from the transform before.
      for (std::size_t k = used; k < b; ++k) row[k][0] = row[k][1] = 0.0;
      // The first bin of a real signal, and for an even n_fft the last one too, has no imaginary
      // part. The input need not obey this, so these parts are cleared before the inverse.
      row[0][1] = 0.0;
      if (even) row[b - 1][1] = 0.0;
    }
    fftw_execute(plans.c2r[c][r]);
    double* real = plans.real[c].get();
    for (std::size_t t = begin; t < end; ++t) {
      double* frame = real + t * n_fft_;
      // Applies the second window together with the scale; window_sum accounts for both windows
      // when add divides.
      for (int n = 0; n < n_fft_; ++n) frame[n] *= scale * window_[n];
    }
  };
  run_tasks(plans.ranges.size(), task);
  // Overlap-add: frames of one channel overlap, so each channel is one task.
  auto add = [&](int c, std::size_t) {
    std::vector<double>& overlap = overlap_[c];
    overlap.assign(out_len, 0.0);
    const double* real = plans.real[c].get();
    for (std::size_t t = 0; t < frames; ++t) {
      const double* frame = real + t * n_fft_;
      double* at = overlap.data() + t * hop_;
      for (int n = 0; n < n_fft_; ++n) at[n] += frame[n];
    }
    // Only the middle `kept` samples are written; the first `half` of the overlapped signal belong
    // to the mirror padding.
    float* dst = out + c * kept;
    for (std::size_t i = 0; i < kept; ++i) {
      const double w = wsum[half + i];
      // Where hardly any window weight lies, the sample is divided by 1, which avoids blowing up
      // rounding noise.
      dst[i] = static_cast<float>(overlap[half + i] / (w > 1e-08 ? w : 1.0));
    }
  };
  // A single range per channel makes two tasks. This pass starts after the first run_tasks has
  // joined its threads, so every frame it adds is finished.
  run_tasks(1, add);
}

Tensor stft_forward(const Tensor& audio_2ch, int n_fft, int hop_length, int dim_f) {
  // More than two rows are accepted, but only the first two are transformed. The row length n is
  // also the offset of the second row.
  if (audio_2ch.shape.size() != 2 || audio_2ch.shape[0] < 2)
    throw ValueError("the chunk must be a 2 × N array");
  const std::size_t rows = static_cast<std::size_t>(audio_2ch.shape[0]);
  const std::size_t n = static_cast<std::size_t>(audio_2ch.shape[1]);
  if (audio_2ch.data.size() != rows * n) throw ValueError("the chunk's data does not match its shape");
  SpectralTransform transform(n_fft, hop_length);
  const std::size_t frames = transform.frames_for(n);
  const std::size_t kept = transform.kept_bins(dim_f);
  Tensor out;
  out.shape = {1, 4, static_cast<std::int64_t>(kept), static_cast<std::int64_t>(frames)};
  out.data.resize(4 * kept * frames);
  transform.forward(audio_2ch.data.data(), audio_2ch.data.data() + n, n, dim_f, out.data.data());
  return out;
}

Tensor stft_inverse(const Tensor& spectrogram, int n_fft, int hop_length) {
  if (spectrogram.shape.size() != 4 || spectrogram.shape[0] < 1 || spectrogram.shape[1] != 4)
    throw ValueError("the spectrogram must be a B × 4 × F × T array");
  const std::size_t freq = static_cast<std::size_t>(spectrogram.shape[2]);
  const std::size_t frames = static_cast<std::size_t>(spectrogram.shape[3]);
  // Only the first entry of the batch is transformed back, so data for one entry is enough and the
  // result always has a leading 1.
  if (spectrogram.data.size() < 4 * freq * frames) throw ValueError("the spectrogram's data does not match its shape");
  SpectralTransform transform(n_fft, hop_length);
  const std::size_t m = transform.samples_for(frames);
  Tensor out;
  out.shape = {1, 2, static_cast<std::int64_t>(m)};
  out.data.resize(2 * m);
  transform.inverse(spectrogram.data.data(), freq, frames, out.data.data());
  return out;
}

std::vector<float> fourier_resample(const std::vector<float>& interleaved, std::size_t frames, int channels,
                                    std::size_t new_frames) {
  std::vector<float> out(new_frames * static_cast<std::size_t>(channels), 0.0f);
  // Nothing to transform: the result is empty or all zeros. The test also keeps the scale below
  // from dividing by zero.
  if (frames == 0 || new_frames == 0 || channels <= 0) return out;
  const std::size_t in_bins = frames / 2 + 1;
  const std::size_t out_bins = new_frames / 2 + 1;
  struct Buffers {
    std::unique_ptr<float, FftwFree> x;
    std::unique_ptr<fftwf_complex, FftwFree> X, Y;
  };
  std::vector<Buffers> buffers(static_cast<std::size_t>(channels));
  for (auto& b : buffers) {
    // The same buffer holds the input samples and later the output samples, so it must fit the
    // longer of the two.
    b.x.reset(fftw_array<float>(std::max(frames, new_frames)));
    b.X.reset(fftw_array<fftwf_complex>(in_bins));
    b.Y.reset(fftw_array<fftwf_complex>(out_bins));
  }
  fftwf_plan forward, backward;
  {
    // The whole-recording transforms are large: FFTW's own threads share them.
    // Single precision, as for the 32-bit samples a Fourier resampler takes.
    std::lock_guard<std::mutex> lock(planner_mutex());
    static const bool threads_ready = fftwf_init_threads() != 0;
    // The thread count is a setting of the planner that affects later plans, so it goes back to 1
    // before the lock is released.
    if (threads_ready) fftwf_plan_with_nthreads(kResampleThreads);
    forward = fftwf_plan_dft_r2c_1d(static_cast<int>(frames), buffers[0].x.get(), buffers[0].X.get(), FFTW_ESTIMATE);
    backward = fftwf_plan_dft_c2r_1d(static_cast<int>(new_frames), buffers[0].Y.get(), buffers[0].x.get(),
                                    FFTW_ESTIMATE);
    if (threads_ready) fftwf_plan_with_nthreads(1);
  }
  const std::size_t n = std::min(frames, new_frames);
  // Number of bins that input and output have in common, including the middle bin of the shorter
  // length.
  const std::size_t nyq = n / 2 + 1;
  // Comes to 1 / frames: the inverse needs 1 / new_frames, and the change of length needs
  // new_frames / frames.
  const double scale = static_cast<double>(new_frames) / static_cast<double>(frames) / new_frames;
  auto channel = [&](int c) {
    float* x = buffers[c].x.get();
    fftwf_complex* X = buffers[c].X.get();
    fftwf_complex* y = buffers[c].Y.get();
    for (std::size_t i = 0; i < frames; ++i) x[i] = interleaved[i * channels + c];
    // The plan was made on the buffers of channel 0 and is run here on those of each channel. FFTW
    // allows this for arrays of equal size and alignment, which fftw_array provides, and lets
    // several threads execute one plan.
    fftwf_execute_dft_r2c(forward, x, X);
    // When the output is longer than the input, its upper bins receive nothing from X and must be
    // zero.
    for (std::size_t k = 0; k < out_bins; ++k) y[k][0] = y[k][1] = 0.0f;
    for (std::size_t k = 0; k < nyq && k < out_bins; ++k) {
      y[k][0] = X[k][0];
      y[k][1] = X[k][1];
    }
    // With an even shorter length, bin n / 2 is its Nyquist bin, which stands for the positive and
    // the negative frequency together. Going from 8 to 4 frames, bin 2 is doubled to take in both
    // halves; going from 4 to 8, it is halved because the inverse counts it twice.
    if (n % 2 == 0) {
      const float factor = new_frames < frames ? 2.0f : (frames < new_frames ? 0.5f : 1.0f);
      y[n / 2][0] *= factor;
      y[n / 2][1] *= factor;
    }
    // A real inverse ignores the imaginary parts of bin 0 and of the
    // output's Nyquist bin.
    y[0][1] = 0.0f;
    if (new_frames % 2 == 0) y[out_bins - 1][1] = 0.0f;
    fftwf_execute_dft_c2r(backward, y, x);
    // The channels run in parallel, but each writes only its own interleaved positions in `out`.
    for (std::size_t i = 0; i < new_frames; ++i) out[i * channels + c] = static_cast<float>(x[i] * scale);
  };
  std::vector<std::thread> workers;
  for (int c = 1; c < channels; ++c) workers.emplace_back(channel, c);
  channel(0);
  // All channels must be finished before the shared plans are destroyed below and the buffers go
  // out of scope.
  for (auto& w : workers) w.join();
  {
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(backward);
  }
  return out;
}

}  // namespace tvl::separation
