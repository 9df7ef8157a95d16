#pragma once
// The short-time Fourier transform of the separation model: a stereo chunk
// to its four-plane spectrogram (left real, left imaginary, right real,
// right imaginary; bins × frames) and back.
//
// Forward: each channel is mirror-padded by n_fft/2 samples on both sides
// (the edge sample not repeated), cut into frames of n_fft samples every
// hop_length samples, weighted by the periodic Hann window and transformed
// by an unscaled real DFT; bins 0 .. dim_f-1 are kept.
// Inverse: missing bins up to n_fft/2 are zero, each frame is inverted
// (scaled by 1/n_fft, the imaginary parts of bin 0 and of bin n_fft/2 have
// no effect), weighted by the window and overlap-added; the sum is divided
// by the overlap-added squared window where that exceeds 1e-08 and the
// n_fft/2 margins are dropped. All arithmetic is in 64-bit floats.
//
// SpectralTransform keeps its FFT plans and work buffers between calls, so
// that a run over many chunks of one size allocates nothing per chunk; the
// frames of each channel are transformed in up to four ranges side by side,
// one thread per range (threads_for). An object is not thread-safe; use one
// per thread.
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "separation/tensor.hpp"

namespace tvl::separation {

class SpectralTransform {
 public:
  SpectralTransform(int n_fft, int hop_length);
  ~SpectralTransform();
  SpectralTransform(const SpectralTransform&) = delete;
  SpectralTransform& operator=(const SpectralTransform&) = delete;

  int n_fft() const { return n_fft_; }
  int hop_length() const { return hop_; }
  int bins() const { return n_fft_ / 2 + 1; }
  // Frames of a chunk of n samples: 1 + (n + 2·(n_fft/2) − n_fft) / hop_length.
  std::size_t frames_for(std::size_t n) const;
  // Samples that the inverse of `frames` frames gives.
  std::size_t samples_for(std::size_t frames) const;
  // Bins that the forward transform keeps: min(dim_f, bins()).
  std::size_t kept_bins(int dim_f) const;
  // Threads a transform of `frames` frames runs on: 2 × min(frames, 4), at
  // least 2.
  static std::size_t threads_for(std::size_t frames);

  // left and right hold n samples each (n > n_fft/2); `out` receives
  // 4 × kept_bins(dim_f) × frames_for(n) floats.
  void forward(const float* left, const float* right, std::size_t n, int dim_f, float* out);
  // spectrogram holds 4 × bins × frames floats (planes in order); `out` receives
  // 2 × samples_for(frames) floats, channel-major.
  void inverse(const float* spectrogram, std::size_t bins, std::size_t frames, float* out);

 private:
  struct Plans;
  Plans& plans_for(std::size_t frames);
  const std::vector<double>& window_sum(std::size_t frames);

  int n_fft_;
  int hop_;
  std::vector<double> window_;
  std::map<std::size_t, std::unique_ptr<Plans>> plans_;
  std::map<std::size_t, std::vector<double>> window_sums_;
  std::vector<double> padded_[2];
  std::vector<double> overlap_[2];
};

// The transforms as pure functions over whole arrays:
// stft_forward takes a 2 × N chunk and gives 1 × 4 × kept bins × T;
// stft_inverse takes 1 × 4 × F × T (only index 0 of the first axis is read)
// and gives 1 × 2 × M. Shapes that do not fit throw ValueError.
Tensor stft_forward(const Tensor& audio_2ch, int n_fft, int hop_length, int dim_f);
Tensor stft_inverse(const Tensor& spectrogram, int n_fft, int hop_length);

// Fourier-method resampling along the time axis of interleaved frames ×
// channels samples to `new_frames` frames: the real spectrum of each channel
// is cut or zero-extended (a Nyquist bin shared by both lengths doubled when
// cutting, halved when extending), inverted at the new length and scaled by
// new_frames / frames. The transforms are in 32-bit floats, like the samples.
std::vector<float> fourier_resample(const std::vector<float>& interleaved, std::size_t frames, int channels,
                                    std::size_t new_frames);

}  // namespace tvl::separation
