#pragma once
// The master audio track of an exact-timeline render: every cue's prepared
// audio at its exact start sample, silence elsewhere, exactly total_samples
// frames of 16-bit stereo PCM. Streamed in blocks: memory does not grow with
// the length of the track.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "timeline/render_timeline.hpp"

namespace tvl::alignment {

// Writes the master WAV to output_path (replaced when present). Fails with
// RuntimeError "时间轴音频发生重叠: cue=N", "预处理音频格式不一致: cue=N" or
// "主音轨超过最终视频时间轴"; the audio library's errors pass on; a cue
// without an entry in prepared_audio throws std::out_of_range. On failure
// the partly written file is closed and left for the caller's workspace.
void write_master_audio(const timeline::TimelinePlan& plan, const std::map<std::int64_t, std::string>& prepared_audio,
                        const std::string& output_path);

// Float samples to 16-bit PCM exactly as libsndfile converts them with
// clipping enabled (full scale at +-1.0; beyond it clips, NaN gives -32768).
void float_to_pcm16(const float* in, std::int16_t* out, std::size_t count);

}  // namespace tvl::alignment
