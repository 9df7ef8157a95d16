#pragma once
// A stand-in executable for tests: a small /bin/sh script written into a
// test folder and passed as the tool path.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>

#include "runtime/tool_paths.hpp"

namespace tvl::test {

inline std::string write_fake_tool(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

// Swaps the ffmpeg and ffprobe paths for one scope.
struct ToolSwap {
  ToolSwap(std::string ffmpeg, std::string ffprobe)
      : ffmpeg_(tvl::runtime::ffmpeg_exe()), ffprobe_(tvl::runtime::ffprobe_exe()) {
    tvl::runtime::set_tool_paths(std::move(ffmpeg), std::move(ffprobe));
  }
  ~ToolSwap() { tvl::runtime::set_tool_paths(ffmpeg_, ffprobe_); }
  ToolSwap(const ToolSwap&) = delete;
  ToolSwap& operator=(const ToolSwap&) = delete;
  std::string ffmpeg_, ffprobe_;
};

}  // namespace tvl::test
