#pragma once
// The one holder of which ffmpeg / ffprobe executables to start, and of the
// folder of the program's own files that decides it.
//
// get_ffmpeg_exe() / get_ffprobe_exe() look the entries up afresh.
// ffmpeg_exe() / ffprobe_exe() are the paths every launch uses: fixed by
// fix_tool_paths() (start-up calls it once, after it has set PATH) or by
// set_tool_paths(); before either, they are looked up on each call.
#include <string>

#include "platform/paths.hpp"

namespace tvl::runtime {

// The folder that holds the program's own files (absolute, links resolved).
std::string backend_dir();
void set_backend_dir(const std::string& dir);  // fixed once at start-up
// backend_dir()/ffmpeg/bin/ffmpeg when that entry exists, else "ffmpeg".
std::string get_ffmpeg_exe();
// backend_dir()/ffmpeg/bin/ffprobe when that entry exists, else "ffprobe".
std::string get_ffprobe_exe();

// Fixes both paths from get_ffmpeg_exe() / get_ffprobe_exe(). Runs once;
// later calls do nothing.
void fix_tool_paths();
// The executables to start (fixed, else looked up now).
std::string ffmpeg_exe();
std::string ffprobe_exe();
// Replaces both fixed paths (for tests that run a stand-in executable).
void set_tool_paths(std::string ffmpeg, std::string ffprobe);

}  // namespace tvl::runtime
