#include "alignment/cue_polish.hpp"

#include <algorithm>
#include <cmath>

namespace tvl::alignment {

AudioBuffer polish_tts_segment(AudioBuffer y, std::int64_t sr, double tts_volume) {
  const std::int64_t n = y.frames();
  const int ch = y.channels;
  if (n == 0) return y;
  const float* data = y.samples.data();

  // Per-frame envelope: largest magnitude over the channels.
  std::vector<float> envelope(static_cast<std::size_t>(n));
  float peak_f = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) {
    float e = std::fabs(data[i * ch]);
    for (int c = 1; c < ch; ++c) e = std::max(e, std::fabs(data[i * ch + c]));
    envelope[static_cast<std::size_t>(i)] = e;
    peak_f = std::max(peak_f, e);
  }
  const double peak = static_cast<double>(peak_f);

  std::int64_t start = 0;
  std::int64_t end = n;
  if (peak > 0) {
    const float threshold = static_cast<float>(std::max(peak * 0.02, 0.004));
    std::int64_t first = -1;
    std::int64_t last = -1;
    for (std::int64_t i = 0; i < n; ++i) {
      if (envelope[static_cast<std::size_t>(i)] > threshold) {
        first = i;
        break;
      }
    }
    for (std::int64_t i = n - 1; i >= 0 && first >= 0; --i) {
      if (envelope[static_cast<std::size_t>(i)] > threshold) {
        last = i;
        break;
      }
    }
    if (first >= 0) {
      const auto pad = static_cast<std::int64_t>(0.02 * static_cast<double>(sr));
      start = std::max<std::int64_t>(first - pad, 0);
      end = std::min<std::int64_t>(last + pad + 1, n);
    }
  }

  const std::int64_t m = end - start;
  float* kept = y.samples.data() + start * ch;
  const std::int64_t fade =
      std::min(static_cast<std::int64_t>(0.015 * static_cast<double>(sr)), m / 2);
  if (fade > 0) {
    std::vector<float> ramp(static_cast<std::size_t>(fade));
    if (fade == 1) {
      ramp[0] = 0.0f;
    } else {
      const double step = 1.0 / static_cast<double>(fade - 1);
      for (std::int64_t k = 0; k + 1 < fade; ++k) {
        ramp[static_cast<std::size_t>(k)] = static_cast<float>(static_cast<double>(k) * step);
      }
      ramp[static_cast<std::size_t>(fade - 1)] = 1.0f;
    }
    for (std::int64_t k = 0; k < fade; ++k) {
      const float r = ramp[static_cast<std::size_t>(k)];
      for (int c = 0; c < ch; ++c) kept[k * ch + c] *= r;
    }
    for (std::int64_t k = 0; k < fade; ++k) {
      const float r = ramp[static_cast<std::size_t>(fade - 1 - k)];
      float* frame = kept + (m - fade + k) * ch;
      for (int c = 0; c < ch; ++c) frame[c] *= r;
    }
  }

  AudioBuffer out;
  out.channels = ch;
  out.samples.resize(static_cast<std::size_t>(m * ch));
  const float gain = static_cast<float>(tts_volume);
  const std::size_t count = out.samples.size();
  float* dst = out.samples.data();
  for (std::size_t i = 0; i < count; ++i) dst[i] = kept[i] * gain;
  return out;
}

}  // namespace tvl::alignment
