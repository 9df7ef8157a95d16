#pragma once
// The steps of the simple merge: the dub mixed in memory onto the source's
// own timeline (float stereo, 44.1 kHz), each cue at its start time, the
// background track at a fixed gain, a soft limiter, then one mux that copies
// the picture (or re-encodes it once to burn subtitles in).
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alignment/cue_audio.hpp"
#include "media/audio_decode.hpp"
#include "media/render_profiles.hpp"
#include "media/time_stretch.hpp"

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

// format.duration of an ffprobe report of the source (an absolute path), as
// a float.
double source_duration(const std::string& video_path);

// Interleaved frames of a standardised (2-channel 44.1 kHz 16-bit) copy of
// any audio file ffmpeg reads: decoded in the process when the libraries
// stand for the ffmpeg in use (the same samples), else written by ffmpeg
// into a temporary copy that is removed afterwards.
std::vector<float> read_standardised(const std::string& input, const std::string& suffix);
// The same for an input the caller has opened (and maybe measured) already;
// a copy longer than `most_seconds` (> 0) is refused with media::AudioTooLong
// before its samples are held.
std::vector<float> read_standardised(media::OpenedAudioFile& input, const std::string& suffix,
                                     double most_seconds = 0.0);

// Adds `samples` (stereo) into the buffer from frame `start`, cut at its end.
void add_into(MixBuffer& mix, std::int64_t start, const std::vector<float>& samples);

// Where a cue goes: its "[Mixer] Processing segment" line (and the warning
// of a cue that starts after the buffer, which is then skipped). A cue
// without a usable start or path raises its kept error (start first): that
// ends the merge.
struct CuePlacement {
  std::string path;
  std::int64_t start_idx = 0;
  bool skipped = false;
  std::vector<std::string> lines;
};
CuePlacement place_cue(const alignment::CueAudio& cue, std::size_t index, std::int64_t frames);

// A placed cue made ready to mix, without printing: measured and stretched
// into its slot first when `stretch`, standardised and polished. Its lines
// are kept in order; a failure leaves no samples, its line last and its
// text in `failure`.
struct PreparedMixCue {
  std::vector<std::string> lines;
  std::optional<std::vector<float>> samples;
  std::string failure;  // why the cue was left out (its log line's text)
};
PreparedMixCue prepare_mix_cue(const alignment::CueAudio& cue, std::size_t index, const std::string& path,
                               bool stretch, double tts_volume);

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

// A window of cues of one mix: placed in list order up to the first cue
// that ends the merge (its error raised after the window's cues), prepared
// side by side.
struct CueWindow {
  std::size_t begin = 0;
  std::vector<CuePlacement> placed;
  std::vector<PreparedMixCue> prepared;
  std::exception_ptr failure;  // the placement that ends the merge
  std::optional<std::size_t> failed_cue;  // the first cue whose preparation raised beyond its guard
  std::exception_ptr task_failure;        // and what it raised
};

// The first cues of a mix prepared before its buffer exists, while `beside`
// (the source probe) runs as one more task on the same threads: one window
// at least, more while `beside` runs (up to a few windows). Nothing is
// printed; mix_cues places the cues again with the buffer's length and
// leaves out those that start after it, so lines, samples and errors are
// those of preparing them afterwards.
CueWindow prepare_first_cues(const media::RenderSettings& render, const alignment::CueList& cues, bool stretch,
                             double tts_volume, const std::function<void()>& beside);

// Mixes every cue in list order and counts them. The cues are prepared a
// window at a time on the render profile's threads (the first one may come
// prepared ahead); their lines are printed and their samples added in list
// order, so the output and the log are those of one cue after another.
MixTally mix_cues(const media::RenderSettings& render, MixBuffer& mix, const alignment::CueList& cues, bool stretch,
                  double tts_volume, std::optional<CueWindow> first = std::nullopt);

// The background track at `volume`, cut to the buffer; a failure is logged.
void mix_background(MixBuffer& mix, const std::string& bgm_path, double volume);

// Above a peak of 0.99, magnitudes over 0.9 are mapped into 0.9 .. 0.99 (the
// peak lands on 0.99, signs and order kept). Returns the peak.
double apply_soft_limiter(std::vector<float>& samples);

}  // namespace tvl::merge
