#include "alignment/cue_polish.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tvl::alignment {

namespace {

// Largest magnitude over the channels of one frame.
float frame_level(const float* frame, int channels) {
  float e = std::fabs(frame[0]);
  for (int c = 1; c < channels; ++c) e = std::max(e, std::fabs(frame[c]));
  return e;
}

// The frames [start, end) to keep: from 20 ms before the first frame above
// the threshold to 20 ms after the last one; all of them when none is above.
std::pair<std::int64_t, std::int64_t> kept_range(const float* data, std::int64_t n, int ch, std::int64_t sr) {
  float peak_f = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) peak_f = std::max(peak_f, frame_level(data + i * ch, ch));
  const double peak = static_cast<double>(peak_f);
  if (!(peak > 0)) return {0, n};
  const float threshold = static_cast<float>(std::max(peak * 0.02, 0.004));
  std::int64_t first = 0;
  while (first < n && !(frame_level(data + first * ch, ch) > threshold)) ++first;
  if (first == n) return {0, n};
  std::int64_t last = n - 1;
  while (!(frame_level(data + last * ch, ch) > threshold)) --last;
  const auto pad = static_cast<std::int64_t>(0.02 * static_cast<double>(sr));
  return {std::max<std::int64_t>(first - pad, 0), std::min<std::int64_t>(last + pad + 1, n)};
}

// Linear fades in and out over `fade` frames of the m frames at `kept`.
void fade_ends(float* kept, std::int64_t m, int ch, std::int64_t fade) {
  if (fade <= 0) return;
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

}  // namespace

AudioBuffer polish_tts_segment(AudioBuffer y, std::int64_t sr, double tts_volume) {
  const std::int64_t n = y.frames();
  const int ch = y.channels;
  if (n == 0) return y;
  const auto [start, end] = kept_range(y.samples.data(), n, ch, sr);
  const std::int64_t m = end - start;
  float* kept = y.samples.data() + start * ch;
  fade_ends(kept, m, ch, std::min(static_cast<std::int64_t>(0.015 * static_cast<double>(sr)), m / 2));
  // The kept frames, gained, move to the front of the same storage.
  const float gain = static_cast<float>(tts_volume);
  const std::size_t count = static_cast<std::size_t>(m * ch);
  float* dst = y.samples.data();
  for (std::size_t i = 0; i < count; ++i) dst[i] = kept[i] * gain;
  y.samples.resize(count);
  return y;
}

}  // namespace tvl::alignment
