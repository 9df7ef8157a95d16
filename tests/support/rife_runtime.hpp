#pragma once
// A trusted frame-interpolation runtime for tests: the interpolator stand-in
// (tools/rife_standin.cpp, built as rife-ncnn-vulkan) with small model files
// in a runtime folder, and a temporary app folder whose manifest lists them
// by size and SHA-256.
#include <string>
#include <vector>

namespace tvl::test {

// The built stand-in executable.
std::string rife_standin_path();

// Fills `runtime_dir` with rife-ncnn-vulkan and rife-v4.6/flownet.{param,bin}.
void make_rife_runtime(const std::string& runtime_dir);
// The manifest text listing the files of `runtime_dir` (relative paths in
// `files`) for `platform`.
std::string rife_manifest_for(const std::string& runtime_dir, const std::vector<std::string>& files,
                              const std::string& platform);
// The relative paths that make_rife_runtime writes.
std::vector<std::string> rife_runtime_files();

// A video made by ffmpeg from a lavfi `source` with the given output options.
void make_lavfi_video(const std::string& path, const std::string& source, const std::vector<std::string>& options);

// A stand-in ffmpeg in `dir` that writes the bytes of its input file (the
// "-i" value) to stdout, then "<input>.err" to stderr, then sleeps
// "<input>.sleep" seconds or exits with "<input>.code" (0 without it).
std::string write_raw_ffmpeg(const std::string& dir);

}  // namespace tvl::test
