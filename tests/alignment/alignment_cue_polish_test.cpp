/*
 * Pins down how a synthesised cue is polished and how a buffer is limited, using small buffers
 * whose results can be worked out by hand. Polishing trims silence around the speech but keeps a
 * margin, applies the gain and fades both ends; the limiter then has its own test on loud samples.
 * The helpers build constant stereo buffers, read one sample by frame and channel, and recompute
 * the fade ramp so that most results can be compared exactly.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "alignment/cue_polish.hpp"
#include "alignment/prepared_cue_cache.hpp"

namespace al = tvl::alignment;

namespace {

al::AudioBuffer stereo(std::int64_t frames, float value) {
  al::AudioBuffer b;
  b.channels = 2;
  b.samples.assign(static_cast<std::size_t>(frames * 2), value);
  return b;
}

float at(const al::AudioBuffer& b, std::int64_t frame, int channel) {
  return b.samples[static_cast<std::size_t>(frame * b.channels + channel)];
}

// Rises from 0 to 1 with both ends included, so 661 frames have 660 steps and ramp[330] is 0.5.
// The last value is set outright, because k * step could round to something just beside 1. The
// fade must be at least 1, since back() needs an element.
std::vector<float> ramp_of(std::int64_t fade) {
  std::vector<float> r(static_cast<std::size_t>(fade));
  const double step = 1.0 / static_cast<double>(fade - 1);
  for (std::int64_t k = 0; k + 1 < fade; ++k) r[static_cast<std::size_t>(k)] = static_cast<float>(k * step);
  r.back() = 1.0f;
  return r;
}

}  // namespace

TEST(CuePolish, ShortCues) {
  EXPECT_TRUE(al::polish_tts_segment(stereo(0, 0), 44100, 1.2).samples.empty());

  const al::AudioBuffer one = al::polish_tts_segment(stereo(1, 0.5f), 44100, 1.2);
  ASSERT_EQ(one.frames(), 1);
  // A single frame gets the gain but no fade, which would silence it.
  EXPECT_EQ(at(one, 0, 0), 0.5f * static_cast<float>(1.2));

  const al::AudioBuffer two = al::polish_tts_segment(stereo(2, 0.5f), 44100, 1.0);
  ASSERT_EQ(two.frames(), 2);
  // Frame 0 starts the fade-in and frame 1 ends the fade-out, so both are zero.
  EXPECT_EQ(two.samples, std::vector<float>(4, 0.0f));

  const al::AudioBuffer three = al::polish_tts_segment(stereo(3, 0.8f), 44100, 1.5);
  ASSERT_EQ(three.frames(), 3);
  EXPECT_EQ(at(three, 0, 0), 0.0f);
  // The middle frame keeps the full gain. 0.8 * 1.5 is about 1.2, so polishing does not clip at
  // full scale.
  EXPECT_EQ(at(three, 1, 1), 0.8f * 1.5f);
  EXPECT_EQ(at(three, 2, 0), 0.0f);
}

TEST(CuePolish, WorkedExampleTrimAndFades) {
  // Speech from frame 10000 to frame 20000 only.
  al::AudioBuffer y = stereo(44100, 0.0f);
  for (std::int64_t i = 10000; i <= 20000; ++i) {
    y.samples[static_cast<std::size_t>(2 * i)] = 0.5f;
    y.samples[static_cast<std::size_t>(2 * i + 1)] = -0.25f;
  }
  const al::AudioBuffer out = al::polish_tts_segment(y, 44100, 1.0);
  // A margin of 882 frames, 20 ms at this rate, stays on each side: 10000 - 882 = 9118 and 20000 +
  // 882 = 20882, which makes 11765 frames with both ends counted.
  ASSERT_EQ(out.frames(), 11765);  // frames 9118 .. 20882
  const std::vector<float> ramp = ramp_of(661);
  // Kept frame 882 is the first speech frame, inside no fade.
  EXPECT_EQ(at(out, 882, 0), 0.5f);
  EXPECT_EQ(at(out, 0, 0), 0.0f);
  EXPECT_EQ(at(out, 11764, 1), 0.0f);
  // Frames inside the fades are silence here; check the ramp on a loud cue.
  al::AudioBuffer loud = stereo(2000, 0.5f);
  const al::AudioBuffer faded = al::polish_tts_segment(loud, 44100, 1.0);
  ASSERT_EQ(faded.frames(), 2000);
  for (std::int64_t k = 0; k < 661; ++k) {
    EXPECT_EQ(at(faded, k, 0), 0.5f * ramp[static_cast<std::size_t>(k)]) << k;
    // The fade-out is the same ramp read backwards. It starts at frame 1339 with ramp[660], which
    // is 1, and ends at frame 1999 with 0.
    EXPECT_EQ(at(faded, 2000 - 661 + k, 1), 0.5f * ramp[static_cast<std::size_t>(660 - k)]) << k;
  }
  EXPECT_EQ(at(faded, 661, 0), 0.5f);
  EXPECT_EQ(at(faded, 1338, 0), 0.5f);
}

TEST(CuePolish, Thresholds) {
  // Peak 0.5: threshold 0.01; a frame exactly at the threshold is silence.
  al::AudioBuffer y = stereo(10000, 0.0f);
  y.samples[2 * 3000] = 0.01f;
  y.samples[2 * 5000] = 0.5f;
  // Only frame 5000 counts as speech, giving 1765 frames. Had frame 3000 counted as well, 3765
  // would remain.
  EXPECT_EQ(al::polish_tts_segment(y, 44100, 1.0).frames(), 882 + 1 + 882);

  // Peak 0.1: the threshold is the floor 0.004 (0.1 * 0.02 is below it).
  al::AudioBuffer z = stereo(10000, 0.0f);
  z.samples[2 * 3000] = 0.005f;
  z.samples[2 * 5000] = 0.1f;
  // 0.005 is above the floor, so speech runs from frame 3000 to 5000. Those 2001 frames and two
  // margins make 3765.
  EXPECT_EQ(al::polish_tts_segment(z, 44100, 1.0).frames(), 2000 + 1 + 2 * 882);

  // Peak at most 0.004: nothing trimmed.
  al::AudioBuffer quiet = stereo(5000, 0.0f);
  quiet.samples[2 * 2500] = 0.004f;
  EXPECT_EQ(al::polish_tts_segment(quiet, 44100, 1.0).frames(), 5000);

  // All zeros: same length, all zeros.
  const al::AudioBuffer zeros = al::polish_tts_segment(stereo(3000, 0.0f), 44100, 2.0);
  EXPECT_EQ(zeros.samples, std::vector<float>(6000, 0.0f));

  // Speech at frame 300 and ending 100 frames before the end: nothing dropped.
  al::AudioBuffer edges = stereo(5000, 0.0f);
  for (std::int64_t i = 300; i < 4900; ++i) edges.samples[static_cast<std::size_t>(2 * i)] = 0.3f;
  // The margins would reach from frame -582 to 5781, so they are cut off at the ends of the
  // buffer.
  EXPECT_EQ(al::polish_tts_segment(edges, 44100, 1.0).frames(), 5000);

  // Speech only on the right channel trims both channels alike.
  al::AudioBuffer right = stereo(10000, 0.0f);
  right.samples[2 * 5000 + 1] = 0.5f;
  const al::AudioBuffer r = al::polish_tts_segment(right, 44100, 1.0);
  EXPECT_EQ(r.frames(), 1765);
  EXPECT_EQ(at(r, 882, 1), 0.5f);
  EXPECT_EQ(at(r, 882, 0), 0.0f);
}

TEST(CuePolish, GainOnly) {
  al::AudioBuffer y = stereo(3000, 0.25f);
  const al::AudioBuffer out = al::polish_tts_segment(y, 44100, 1.0);
  // The ramps end on 1.0, so frames 660 and 2339 keep their level too.
  for (std::int64_t i = 660; i <= 2339; ++i) ASSERT_EQ(at(out, i, 0), 0.25f) << i;
  // One step away from the end of the ramp the factor is 659/660, already below 1.
  EXPECT_LT(at(out, 659, 0), 0.25f);
  EXPECT_LT(at(out, 2340, 1), 0.25f);
  const al::AudioBuffer mono = al::polish_tts_segment(al::AudioBuffer{{0.5f, 0.5f, 0.5f}, 1}, 44100, 2.0);
  EXPECT_EQ(mono.samples, (std::vector<float>{0.0f, 1.0f, 0.0f}));
}

TEST(SoftLimiter, WorkedValues) {
  al::AudioBuffer b{{1.2f, -1.5f, 0.9f, -0.5f, 0.95f, 1.5f}, 2};
  al::soft_limit(b);
  // Samples above 0.9 are squeezed so that the peak lands on 0.99. With a peak of 1.5 the factor
  // is 0.09 / 0.6 = 0.15, and 1.2 becomes 0.9 + 0.3 * 0.15 = 0.945. The factor is worked out in
  // double and narrowed afterwards, as the exact comparison below needs.
  const float s = static_cast<float>(0.09 / (static_cast<double>(1.5f) - 0.9));
  EXPECT_EQ(b.samples[0], 0.9f + (1.2f - 0.9f) * s);
  EXPECT_NEAR(b.samples[0], 0.945f, 1e-6);
  EXPECT_NEAR(b.samples[1], -0.99f, 1e-6);
  EXPECT_EQ(b.samples[2], 0.9f);
  EXPECT_EQ(b.samples[3], -0.5f);
  EXPECT_NEAR(b.samples[5], 0.99f, 1e-6);
  for (float x : b.samples) EXPECT_LE(std::fabs(x), 0.99f + 1e-6f);

  al::AudioBuffer edge{{0.99f, -0.95f}, 2};
  al::soft_limit(edge);
  // The peak does not exceed 0.99, so nothing changes, not even -0.95, which lies beyond 0.9.
  EXPECT_EQ(edge.samples, (std::vector<float>{0.99f, -0.95f}));
  al::AudioBuffer empty{{}, 2};
  al::soft_limit(empty);
  EXPECT_TRUE(empty.samples.empty());
}
