#pragma once
// Which ffmpeg / ffprobe executables to start.
#include <string>

#include "platform/paths.hpp"

namespace tvl {

using paths::executable_dir;
// The folder that holds the program's own files (absolute, links resolved).
std::string backend_dir();
void set_backend_dir(const std::string& dir);  // fixed once at start-up
// backend_dir()/ffmpeg/bin/ffmpeg when that entry exists, else "ffmpeg".
std::string get_ffmpeg_exe();
// backend_dir()/ffmpeg/bin/ffprobe when that entry exists, else "ffprobe".
std::string get_ffprobe_exe();

}  // namespace tvl
