#pragma once
// Video analysis and transcoding: every failure comes back as
// {"success": false, "error": message}; nothing is thrown.
#include <optional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::media {

// {"success": true, "info": {"duration", "width", "height", "video_codec",
// "audio_codec"}} from an ffprobe probe of the file.
Json analyze_video(const std::optional<std::string>& file_path);

// Re-encodes to H.264 / AAC; {"success": true, "output": output_path}.
Json transcode_video(const std::optional<std::string>& input_path,
                     const std::optional<std::string>& output_path);

// Python's repr() of a list of texts, e.g. ['ffprobe', '-v', 'quiet'], as
// failure messages name a command line.
std::string py_repr_argv(const std::vector<std::string>& argv);

}  // namespace tvl::media
