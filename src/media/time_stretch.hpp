#pragma once
// Two small cue audio tools: the duration of a media file as ffprobe reports
// it, and a pitch-preserving time-stretch to a wanted duration through a
// chain of ffmpeg atempo filters.
#include <optional>
#include <string>
#include <vector>

#include "media/audio_decode.hpp"

namespace tvl::media {

// Where a tool's printed lines go: nullptr prints each at once; a list keeps
// them, in order, for a caller that runs the tool ahead on another thread
// and prints its lines later in their place.
using LogLines = std::vector<std::string>;

// Seconds of the first audio stream (or of the container when there is no
// audio stream); none after the line "Error probing audio: " + the reason.
// Read in the process when the libraries stand for the ffprobe in use
// (media/audio_decode), else from ffprobe's report. Never throws; safe to
// call from several threads at once.
std::optional<double> get_audio_duration(const std::string& file_path, LogLines* lines = nullptr);

// The same for a file that the caller goes on to convert or stretch through
// the same opening (media/audio_decode); the ffprobe run, when there is one,
// names the file by its path as given there.
std::optional<double> get_audio_duration(OpenedAudioFile& file, LogLines* lines = nullptr);

// The atempo factors (each within 0.5..2.0) whose product is speed_factor;
// empty when speed_factor is within 0.01 of 1. speed_factor must be finite
// and positive.
std::vector<double> tempo_filters(double speed_factor);

// "[0]atempo=2.0[s0];[s0]atempo=1.5[s1]" for {2.0, 1.5}; the mapped label is "[s<last>]".
std::string tempo_filter_graph(const std::vector<double>& factors);

// Time-stretches input_path to target_duration_sec seconds into output_path
// (format from its extension). False, after a line, when the input cannot
// be measured, the target or the speed factor is unusable, or ffmpeg fails.
// A ".wav" output of a mono or stereo input is made in the process (the
// same samples as ffmpeg's, media/audio_decode) when it can be; otherwise
// ffmpeg runs. A missing ffmpeg throws the OS error, and so does an input
// that the file layer's door in refuses (fs::checked_input_path).
bool align_audio(const std::string& input_path, const std::string& output_path, double target_duration_sec,
                 LogLines* lines = nullptr);

// align_audio of an opened input that get_audio_duration has just measured
// as `current`: the same lines and result, without measuring it again; the
// stretch in the process reads the input through its opening.
bool align_measured_audio(OpenedAudioFile& input, double current, const std::string& output_path,
                          double target_duration_sec, LogLines* lines = nullptr);

}  // namespace tvl::media
