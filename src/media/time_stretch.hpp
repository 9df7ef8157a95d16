#pragma once
// Two small cue audio tools: the duration of a media file as ffprobe reports
// it, and a pitch-preserving time-stretch to a wanted duration through a
// chain of ffmpeg atempo filters.
#include <optional>
#include <string>
#include <vector>

namespace tvl::alignment {

// Seconds of the first audio stream (or of the container when there is no
// audio stream); none after printing "Error probing audio: " + the reason.
// Never throws; safe to call from several threads at once.
std::optional<double> get_audio_duration(const std::string& file_path);

// get_audio_duration in two halves, so the probe can run ahead on another
// thread and its line still appear in order: the probe itself (silent; the
// reason after "Error probing audio: " when it fails) and its report (prints
// that line for a failed probe, returns the seconds).
struct AudioDurationProbe {
  std::optional<double> seconds;
  std::string failure;
};
AudioDurationProbe probe_audio_duration(const std::string& file_path);
std::optional<double> report_audio_duration(const AudioDurationProbe& probe);

// The atempo factors (each within 0.5..2.0) whose product is speed_factor;
// empty when speed_factor is within 0.01 of 1. speed_factor must be finite
// and positive.
std::vector<double> tempo_filters(double speed_factor);

// "[0]atempo=2.0[s0];[s0]atempo=1.5[s1]" for {2.0, 1.5}; the mapped label is "[s<last>]".
std::string tempo_filter_graph(const std::vector<double>& factors);

// Time-stretches input_path to target_duration_sec seconds into output_path
// (format from its extension). False, after a printed line, when the input
// cannot be measured, the target or the speed factor is unusable, or ffmpeg
// fails. A missing ffmpeg throws the OS error.
bool align_audio(const std::string& input_path, const std::string& output_path, double target_duration_sec);

}  // namespace tvl::alignment
