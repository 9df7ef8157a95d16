#pragma once
// What ffprobe reports of an input, read in the process from the input as
// the libraries open it (media/audio_decode), for the files of this folder
// only. An input is read only when every stream's decoder opens as ffprobe
// opens it, so that a file ffprobe fails on is left to ffprobe.
#include <optional>

#include "media/av_libraries.hpp"

namespace tvl::media::detail {

// ffprobe opens the decoder of every stream before it reports anything,
// with its default options, and fails when one of them does not open; a
// stream that the probe left undetermined, or whose codec has no decoder,
// is passed over. The in-process report of an input is given only when this
// holds, so that an input ffprobe fails on is left to ffprobe.
bool decoders_open_as_ffprobe(const AVFormatContext& input);

// The duration get_audio_duration takes from ffprobe's report of the
// opened input: the first audio stream's, else the container's.
std::optional<double> reported_duration_of(const AVFormatContext& input);

// The "duration" that ffprobe's report gives the first video stream of the
// opened input, when it gives one above zero; none otherwise (no video
// stream, a stream of no known kind before it, no stated duration).
std::optional<double> video_stream_duration_of(const AVFormatContext& input);

}  // namespace tvl::media::detail
