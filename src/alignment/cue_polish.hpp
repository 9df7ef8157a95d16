#pragma once
// In-memory polish of one dubbed cue: trims the synthesis model's silence at
// both ends (keeping a 20 ms margin), fades both ends over about 15 ms and
// applies the dubbing gain. All sample arithmetic is in 32-bit floats.
#include <cstdint>
#include <vector>

namespace tvl::alignment {

// Interleaved 32-bit float frames (full scale +-1.0), `channels` >= 1.
struct AudioBuffer {
  std::vector<float> samples;
  int channels = 2;
  std::int64_t frames() const {
    return channels > 0 ? static_cast<std::int64_t>(samples.size()) / channels : 0;
  }
};

// Consumes `y`; returns the trimmed, faded and gained frames (an empty cue
// comes back unchanged, without gain).
AudioBuffer polish_tts_segment(AudioBuffer y, std::int64_t sr, double tts_volume);

}  // namespace tvl::alignment
