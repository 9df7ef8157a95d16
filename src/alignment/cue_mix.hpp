#pragma once
// Mixes existing dubbed cue audio files, each delayed to its offset, into one
// stereo 16-bit WAV at 44100 Hz (the combine_cue_audio action).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::alignment {

inline constexpr double COMBINE_CUE_AUDIO_FFMPEG_TIMEOUT_SECONDS = 600;
inline constexpr double COMBINE_CUE_AUDIO_FFPROBE_TIMEOUT_SECONDS = 30;

// One accepted item: absolute normalised source path and offset in seconds.
struct CueMixInput {
  std::string absolute_source;
  double offset = 0.0;
};

// "[i:a]aresample=44100,aformat=...,adelay=D:all=1[cue_audio_i];...amix=...[combined]"
std::string cue_mix_filter_graph(const std::vector<CueMixInput>& items);

// Delay in whole milliseconds: max(0, round-half-even(offset * 1000)).
long long cue_mix_delay_ms(double offset);

// One element of the cue list, as decoded: the shape, path and offset
// checks' readings (the file itself is looked at when the mix checks it).
struct CueMixItem {
  bool well_formed = false;          // an object of exactly "path" and "offset"
  std::optional<std::string> path;   // a non-empty text path, as given
  std::string absolute_path;         // that path made absolute
  std::optional<double> offset;      // a finite number within 0 .. the offset limit
};

// A combine request: the parsed JSON array of {"path", "offset"} objects and
// the output path, made absolute.
struct CueMixRequest {
  bool list_ok = false;  // an array of 1 .. the item limit
  std::vector<CueMixItem> items;
  std::string output_path;  // as given (its final "/", if any, kept for the door out)
  std::string absolute_output;
};

// Reads the request without looking at any file; never throws.
CueMixRequest decode_cue_mix_request(const Json& audio_items, const std::optional<std::string>& output_path);

// Every check runs, in order, before anything is created (ValueError with
// the user-facing message): the list, the output's extension, then each item
// (shape, usable audio file, offset, not the output itself); then the
// output goes through the file layer's door out (fs::prepare_output_target:
// a folder, a FIFO, a device node or a name ending in "/" refused with the
// OS error, its folder made). The mix is written under an exclusive temporary name beside the output and renamed
// over it. Returns the mix's duration in seconds. RuntimeError when ffmpeg
// or the measurement fails, TimeoutError past the time limits,
// std::system_error for file-system failures. No temporary file is left
// behind on any path.
double combine_cue_audio(const CueMixRequest& request);

}  // namespace tvl::alignment
