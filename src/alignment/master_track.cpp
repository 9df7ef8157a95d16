#include "alignment/master_track.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdexcept>
#include <vector>

#include "alignment/render_constants.hpp"
#include "alignment/sndfile_handle.hpp"
#include "platform/errors.hpp"

namespace tvl::alignment {
namespace {

constexpr std::int64_t kBlockFrames = ADVANCED_SAMPLE_RATE;  // frames per read, write and silence piece
constexpr int kChannels = 2;

void write_frames(SndFile& target, const std::int16_t* frames, sf_count_t count, const std::string& path) {
  if (sf_writef_short(target.get(), frames, count) != count) {
    throw SndfileError("Error writing '" + path + "': " + target.error_text());
  }
}

}  // namespace

namespace {

// libsndfile's float -> 16-bit path with clipping: scale to 32 bits
// (x * 2^31, exact), clip, round to nearest even, keep the upper 16 bits.
inline std::int16_t pcm16_of(float x) {
  const float s = x * 2147483648.0f;
  if (s != s) return -32768;
  if (s >= 2147483648.0f) return 32767;
  if (s <= -2147483648.0f) return -32768;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(std::lrintf(s)) >> 16);
}

}  // namespace

void float_to_pcm16(const float* in, std::int16_t* out, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Eight samples per step. min(c, s) keeps NaN (the operand order matters),
  // and cvtps2dq turns NaN and values below -2^31 into INT32_MIN, as the
  // scalar path does; c is the largest float below 2^31.
  const __m128 scale = _mm_set1_ps(2147483648.0f);
  const __m128 top = _mm_set1_ps(2147483520.0f);
  for (; i + 8 <= count; i += 8) {
    const __m128 a = _mm_min_ps(top, _mm_mul_ps(_mm_loadu_ps(in + i), scale));
    const __m128 b = _mm_min_ps(top, _mm_mul_ps(_mm_loadu_ps(in + i + 4), scale));
    const __m128i ia = _mm_srai_epi32(_mm_cvtps_epi32(a), 16);
    const __m128i ib = _mm_srai_epi32(_mm_cvtps_epi32(b), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(ia, ib));
  }
#endif
  for (; i < count; ++i) out[i] = pcm16_of(in[i]);
}

void write_master_audio(const TimelinePlan& plan, const std::map<std::int64_t, std::string>& prepared_audio,
                        const std::string& output_path) {
  const std::vector<std::int16_t> zero_block(static_cast<std::size_t>(kBlockFrames * kChannels), 0);
  std::vector<float> read_block(static_cast<std::size_t>(kBlockFrames * kChannels));
  std::vector<std::int16_t> pcm_block(static_cast<std::size_t>(kBlockFrames * kChannels));
  std::int64_t cursor = 0;

  SF_INFO info{};
  info.samplerate = static_cast<int>(plan.sample_rate());
  info.channels = kChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SndFile target(output_path, SFM_WRITE, info);

  auto write_silence = [&](std::int64_t count) {
    while (count > 0) {
      const std::int64_t piece = std::min(count, kBlockFrames);
      write_frames(target, zero_block.data(), piece, output_path);
      count -= piece;
    }
  };

  for (const PlannedCue& cue : plan.cues()) {
    if (cue.audio_start_sample() < cursor) {
      throw RuntimeError("时间轴音频发生重叠: cue=" + std::to_string(cue.index()));
    }
    write_silence(cue.audio_start_sample() - cursor);
    std::int64_t written = 0;
    const auto entry = prepared_audio.find(cue.index());
    if (entry == prepared_audio.end()) throw std::out_of_range(std::to_string(cue.index()));
    {
      SndFile source(entry->second, SFM_READ);
      if (source.info().samplerate != plan.sample_rate() || source.info().channels != kChannels) {
        throw RuntimeError("预处理音频格式不一致: cue=" + std::to_string(cue.index()));
      }
      while (written < cue.audio_samples()) {
        const std::int64_t want = std::min(kBlockFrames, cue.audio_samples() - written);
        const sf_count_t got = sf_readf_float(source.get(), read_block.data(), want);
        if (got <= 0) break;
        float_to_pcm16(read_block.data(), pcm_block.data(), static_cast<std::size_t>(got) * kChannels);
        write_frames(target, pcm_block.data(), got, output_path);
        written += got;
      }
    }
    if (written < cue.audio_samples()) write_silence(cue.audio_samples() - written);
    cursor = cue.audio_end_sample();
  }
  if (cursor > plan.total_samples()) throw RuntimeError("主音轨超过最终视频时间轴");
  write_silence(plan.total_samples() - cursor);
  target.close_checked(output_path);
}

}  // namespace tvl::alignment
