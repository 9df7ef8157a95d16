#pragma once
// The steps of the simple merge: the dub mixed in memory onto the source's
// own timeline (float stereo, 44.1 kHz), each cue at its start time, the
// background track at a fixed gain, a soft limiter, then one mux that copies
// the picture (or re-encodes it once to burn subtitles in).
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/time_stretch.hpp"
#include "platform/pyjson.hpp"

namespace tvl::merge {

inline constexpr std::int64_t MIX_SAMPLE_RATE = 44100;

// Start of the names of the merge's scratch files in the temporary folder
// (with the process id after it: cleanup::scratch_prefix).
inline constexpr std::string_view MIX_SCRATCH_PREFIX = "tvl_mix_";

// Interleaved stereo frames of the source timeline, zero-filled.
struct MixBuffer {
  std::int64_t frames = 0;
  std::vector<float> samples;  // frames * 2
  explicit MixBuffer(std::int64_t frame_count)
      : frames(frame_count), samples(static_cast<std::size_t>(frame_count) * 2, 0.0f) {}
};

// int(duration * 44100) + 1.
std::int64_t mix_frame_count(double duration);

// format.duration of an ffprobe report of the source, as a float.
double source_duration(const std::string& video_path);

// Interleaved frames of a standardised (2-channel 44.1 kHz 16-bit) copy of
// any audio file ffmpeg reads; the copy is removed afterwards.
std::vector<float> read_standardised(const std::string& input, const std::string& suffix);

// Adds `samples` (stereo) into the buffer from frame `start`, cut at its end.
void add_into(MixBuffer& mix, std::int64_t start, const std::vector<float>& samples);

// Mixes one cue at its start time (stretched into its slot first when
// `stretch`). A cue without a usable path or start ends the merge (thrown);
// every later failure of the cue is logged and the cue left out, as is a
// cue that starts after the end; the outcome says which.
// `ahead`, when given, holds work on the cue's own file started earlier:
// its standardised copy and its duration probe (each used when valid).
struct CueAhead {
  std::future<std::vector<float>> samples;
  std::future<alignment::AudioDurationProbe> duration;
};
struct CueOutcome {
  bool mixed = false;
  bool skipped = false;  // starts after the video ends: left out, not failed
  std::string path;
  std::string failure;  // why the cue was left out (its log line's text)
};
CueOutcome mix_cue(MixBuffer& mix, const Json& cue, std::size_t index, bool stretch, double tts_volume,
                   CueAhead* ahead = nullptr);

// The cues of one mix: how many were mixed, how many started after the video
// (skipped, as a cue past the end always is), how many failed, and the first
// one that failed (its index, path and why).
struct MixTally {
  std::size_t mixed = 0;
  std::size_t skipped = 0;
  std::size_t not_mixed = 0;
  std::size_t first_index = 0;
  std::string first_path;
  std::string first_failure;
};

// Mixes every cue in list order, skipping (and logging) those that fail; the
// standardised copies of the next few cues are made ahead in parallel.
MixTally mix_cues(MixBuffer& mix, const Json& cues, bool stretch, double tts_volume);

// The background track at `volume`, cut to the buffer; a failure is logged.
void mix_background(MixBuffer& mix, const std::string& bgm_path, double volume);

// Above a peak of 0.99, magnitudes over 0.9 are mapped into 0.9 .. 0.99 (the
// peak lands on 0.99, signs and order kept). Returns the peak.
double apply_soft_limiter(std::vector<float>& samples);

// 2-channel 44.1 kHz 16-bit PCM WAV, written in blocks.
void write_mix_wav(const MixBuffer& mix, const std::string& path);

}  // namespace tvl::merge
