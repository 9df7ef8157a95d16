/*
 * Checks the spectral code in two ways: against number vectors read from a JSON fixture, and
 * through properties that must hold without one, such as round trips, silent channels and the
 * reach of the first frame. Audio tensors are planar, shape {2, n}, with the right channel after
 * the left; spectrograms have the shape {1, 4, bins, frames}, with two planes per channel. The
 * resampler differs and takes interleaved samples. The small helpers turn JSON arrays into vectors
 * and compare results with a tolerance that grows with the expected value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/pyjson.hpp"
#include "separation/stft.hpp"
#include "support/test_paths.hpp"

using tvl::Json;
using tvl::separation::Tensor;

namespace {

// A reference to the one parsed copy: loops over one of its members outlive
// no temporary.
const Json& reference() {
  static const Json ref = tvl::pyjson::loads(
      tvl::fs::read_file(tvl::test::source_dir() + "/tests/fixtures/separation/reference.json"));
  return ref;
}

std::vector<float> floats(const Json& a) {
  std::vector<float> out;
  for (const auto& v : a) out.push_back(v.get<float>());
  return out;
}

std::vector<std::int64_t> shape(const Json& a) {
  std::vector<std::int64_t> out;
  for (const auto& v : a) out.push_back(v.get<std::int64_t>());
  return out;
}

// The allowance is absolute near zero and relative for large values: with tol 2e-6 it is 2e-6 for
// an expected 0 and 2e-4 for an expected 99. It returns void because ASSERT needs that, and a
// failed ASSERT leaves only this helper; the calling test goes on.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << what << " at " << i;
}

// Lays the channels end to end, so sample i of channel c sits at c * n + i; with n = 64 the right
// channel starts at index 64. The callback receives the channel first, then the sample index.
Tensor stereo(std::size_t n, const std::function<float(int, std::size_t)>& f) {
  Tensor t;
  t.shape = {2, static_cast<std::int64_t>(n)};
  t.data.resize(2 * n);
  for (int c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < n; ++i) t.data[c * n + i] = f(c, i);
  return t;
}

}  // namespace

// Vectors computed offline with NumPy: tests/fixtures/separation/make_reference.py.
TEST(SpectralTransform, MatchesTheReferenceVectors) {
  for (const auto& c : reference()["stft"]) {
    const int n_fft = c["n_fft"], hop = c["hop"], dim_f = c["dim_f"];
    Tensor audio;
    audio.shape = {2, c["n"].get<std::int64_t>()};
    audio.data = floats(c["audio"]);
    const Tensor fwd = tvl::separation::stft_forward(audio, n_fft, hop, dim_f);
    const std::string label = "n_fft " + std::to_string(n_fft) + " dim_f " + std::to_string(dim_f);
    EXPECT_EQ(fwd.shape, shape(c["forward_shape"])) << label;
    expect_close(fwd.data, floats(c["forward"]), 2e-6f, "forward " + label);

    // The inverse starts from the fixture's own spectrogram, not from `fwd`, so an error in the
    // forward transform cannot hide or cause one here.
    Tensor spectrogram;
    spectrogram.shape = shape(c["forward_shape"]);
    spectrogram.data = floats(c["spectrogram"]);
    const Tensor inv = tvl::separation::stft_inverse(spectrogram, n_fft, hop);
    EXPECT_EQ(inv.shape, shape(c["inverse_shape"])) << label;
    expect_close(inv.data, floats(c["inverse"]), 2e-6f, "inverse " + label);
  }
}

TEST(SpectralTransform, ResamplingMatchesTheReferenceVectors) {
  for (const auto& c : reference()["resample"]) {
    const std::vector<float> in = floats(c["input"]);
    const std::size_t num = c["num"];
    // Two channels, interleaved: the reference and its negation.
    std::vector<float> interleaved;
    // Opposite signs make the channels easy to tell apart: if the resampler mixed them or lost the
    // interleaving, the sum would tend to zero or the signs would swap.
    for (float v : in) {
      interleaved.push_back(v);
      interleaved.push_back(-v);
    }
    // The arguments are frames per channel, channel count and wanted frames per channel; the
    // interleaved vector is therefore twice in.size() long.
    const std::vector<float> out = tvl::separation::fourier_resample(interleaved, in.size(), 2, num);
    std::vector<float> left, right, want = floats(c["output"]), negated;
    for (std::size_t i = 0; i < num; ++i) {
      left.push_back(out[2 * i]);
      right.push_back(out[2 * i + 1]);
      negated.push_back(-want[i]);
    }
    const std::string label = std::to_string(in.size()) + " -> " + std::to_string(num);
    expect_close(left, want, 2e-6f, label);
    expect_close(right, negated, 2e-6f, label);
  }
}

TEST(SpectralTransform, BuiltInModelShapes) {
  // 255 hops of 1024 samples; with one frame at each end that makes the 256 frames of the model's
  // input. An FFT of 6144 has 3073 bins, of which 3072 are kept.
  const std::size_t n = 261120;
  // 0.01 radians per sample falls near bin 10 (0.01 * 6144 / 2π ≈ 9.8), far from the bin that is
  // cut.
  const Tensor chunk = stereo(n, [](int c, std::size_t i) { return c ? 0.0f : std::sin(0.01f * i); });
  const Tensor spectrogram = tvl::separation::stft_forward(chunk, 6144, 1024, 3072);
  EXPECT_EQ(spectrogram.shape, (std::vector<std::int64_t>{1, 4, 3072, 256}));
  // A silent right channel gives silent planes 2 and 3 ...
  const std::size_t plane = 3072 * 256;
  // Planes 2 and 3 belong to the right channel. Exact equality is right here: zeros in must give
  // zeros out, with no rounding.
  for (std::size_t i = 2 * plane; i < 4 * plane; ++i) ASSERT_EQ(spectrogram.data[i], 0.0f) << i;
  const Tensor back = tvl::separation::stft_inverse(spectrogram, 6144, 1024);
  EXPECT_EQ(back.shape, (std::vector<std::int64_t>{1, 2, static_cast<std::int64_t>(n)}));
  // ... and a silent right channel back; the left channel returns (its
  // content lies far below the dropped Nyquist bin).
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_NEAR(back.data[i], chunk.data[i], 2e-5f) << i;
    ASSERT_EQ(back.data[n + i], 0.0f) << i;
  }
}

TEST(SpectralTransform, RoundTripsUpToTheDroppedNyquistBin) {
  struct Case {
    const char* name;
    std::function<float(int, std::size_t)> signal;
    std::size_t n;
    std::size_t expected_length;
  };
  // With an FFT of 16 there are 9 bins, so dim_f 9 asks for all of them. The length returned is
  // whole hops only: 70 samples hold 17 hops of 4, giving 68.
  const std::vector<Case> cases = {
      {"constant", [](int c, std::size_t) { return c ? -0.25f : 0.5f; }, 64, 64},
      {"two tones", [](int c, std::size_t i) { return std::sin((c + 1) * 0.3f * i) * 0.5f; }, 96, 96},
      // A length that is not a multiple of the hop comes back shorter.
      {"odd length", [](int, std::size_t i) { return std::cos(0.2f * i); }, 70, 68},
  };
  for (const auto& c : cases) {
    const Tensor in = stereo(c.n, c.signal);
    const Tensor back = tvl::separation::stft_inverse(tvl::separation::stft_forward(in, 16, 4, 9), 16, 4);
    ASSERT_EQ(back.shape[2], static_cast<std::int64_t>(c.expected_length)) << c.name;
    for (int ch = 0; ch < 2; ++ch)
      for (std::size_t i = 0; i < c.expected_length; ++i)
        ASSERT_NEAR(back.data[ch * c.expected_length + i], in.data[ch * c.n + i], 1e-5f) << c.name << " " << i;
  }
}

TEST(SpectralTransform, FirstFrameDependsOnlyOnTheMirroredHead) {
  // Changing samples beyond x[n_fft/2] leaves frame 0 unchanged.
  Tensor a = stereo(64, [](int, std::size_t i) { return std::sin(0.7f * i); });
  Tensor b = a;
  // Frame 0 is centred on sample 0 and spans 16 samples, the left half being the mirrored head, so
  // it reaches no further than x[8]. Both channels are altered from x[9] on.
  for (std::size_t i = 9; i < 64; ++i) b.data[i] = b.data[64 + i] = 0.125f;
  const Tensor fa = tvl::separation::stft_forward(a, 16, 4, 9);
  const Tensor fb = tvl::separation::stft_forward(b, 16, 4, 9);
  const std::size_t frames = fa.shape[3];
  // Frames are the last axis, so (p * 9 + k) * frames is the entry of frame 0 for plane p and bin
  // k. With 64 samples and a hop of 4 there are 17 frames; plane 1, bin 2 lies at 11 * 17 = 187.
  for (std::size_t p = 0; p < 4; ++p)
    for (std::size_t k = 0; k < 9; ++k) ASSERT_EQ(fa.data[(p * 9 + k) * frames], fb.data[(p * 9 + k) * frames]);
}
