#pragma once
// Audio for the synthesis services, each a single ffmpeg run with a check of
// its output: a reference clip cut from a source, a short clip lengthened by
// repeating itself, and a proxy's MP3 reply turned into the pipeline's WAV.
//
// Every file written here is WAV, PCM s16le, 24000 Hz, mono, and counts as
// written when it exists and holds more than 1000 bytes. ffmpeg is started
// from an argument vector with its output discarded and no time limit. No
// state: several threads may call these at once, each on its own files (two
// calls must not work on one clip path at the same time).
#include <optional>
#include <string>

#include "tts/requests.hpp"

namespace tvl::tts {

// More than 1000 bytes at `path`.
bool is_valid_output(const std::string& path);

// Seconds of a sound file from its header (frames / rate); throws
// RuntimeError when the file cannot be read as audio.
double header_duration(const std::string& path);

// Cuts `duration` seconds (its float()) of the audio of `video_path` from
// `start` (put in the command as its text) into `output_path`. False for a
// duration of 0 or less (no run, no line) and for every failure
// ("[ExtractRef] Error: " + reason, a duration that is no number too).
// Never throws.
bool extract_reference_audio(const std::string& video_path, const CueTime& start, const CueTime& duration,
                             const std::string& output_path);

// Lengthens the clip at `audio_path` to `min_duration` seconds by looping it
// when it is shorter by more than 0.01 s; the clip is replaced atomically and
// only by a valid result. False (clip unchanged) when it cannot be measured
// or lengthened. Never throws.
bool ensure_reference_min_duration(const std::string& audio_path, double min_duration);

// The temporary file of ensure_reference_min_duration: the clip path without
// the extension of its last component + "_repeated_temp.wav".
std::string repeated_temp_path(const std::string& audio_path);

// Converts the MP3 at `src_path` into the WAV `dst_path`. True when the
// output is valid; a failed ffmpeg run throws (RuntimeError with the exit
// status; a missing ffmpeg the OS error).
bool convert_mp3_to_wav(const std::string& src_path, const std::string& dst_path);

}  // namespace tvl::tts
