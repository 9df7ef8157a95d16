#pragma once
// The render constants shared by cue audio, subtitles, frame interpolation
// and the renderers, and the process-wide set-up of the render side.
// (Frame interpolation keeps its own tables: its error kinds, trusted runtime
// and profile cache live in interpolation/.)
//
// setup_alignment() runs once per process (start-up calls it before an action
// is dispatched): it fixes the tool paths (runtime/tool_paths), which are
// otherwise looked up on each use. Set-up starts no child, writes no file and
// prints nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/pyjson.hpp"

namespace tvl::media {

// Frame rate of the exact output timeline and default of every frame-rate
// parameter of the exact-timeline operations.
inline constexpr std::int64_t ADVANCED_OUTPUT_FPS = 30;
// Sample rate of prepared cue audio, its cache key, the master track and the mux.
inline constexpr std::int64_t ADVANCED_SAMPLE_RATE = 44100;
inline constexpr double MAX_MICRO_SPEEDUP = 1.1;
inline constexpr std::int64_t MAX_SINGLE_PASS_CHUNKS = 256;
inline constexpr std::int64_t SOURCE_SEGMENT_BATCH = 512;
// x264 CRF of intermediate encodes (text on purpose).
inline constexpr std::string_view INTERMEDIATE_CRF = "12";
inline constexpr std::string_view RIFE_IMAGE_EXTENSION = "png";
inline constexpr std::int64_t RIFE_VISUAL_FULL_SCAN_SIZE = 16;
inline constexpr std::int64_t RIFE_MAX_ESTIMATED_TEMP_BYTES = 51539607552LL;  // 48 GiB
inline constexpr std::int64_t RIFE_MIN_FREE_RESERVE_BYTES = 2147483648LL;     // 2 GiB
inline constexpr std::int64_t MAX_COMBINE_CUE_AUDIO_ITEMS = 64;
// The largest --ref document an action reads (generous: real cue lists are a
// few megabytes at most); a larger one fails with EFBIG.
inline constexpr std::size_t MAX_REF_DOCUMENT_BYTES = 64u << 20;
inline constexpr std::int64_t MAX_COMBINE_CUE_AUDIO_OFFSET_SECONDS = 604800;  // 7 days
inline constexpr std::string_view OUTPUT_FILE_BUSY_MESSAGE =
    "输出文件被其他程序占用，请关闭正在播放该视频的播放器/文件夹预览后重试";

// Fixes the tool paths (fix_tool_paths). Runs once; later calls do nothing.
void setup_alignment();

}  // namespace tvl::media
