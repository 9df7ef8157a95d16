#pragma once
// Process-wide set-up of the render side: the tool paths (fixed through
// runtime/tool_paths), the render constants shared by cue audio, subtitles, frame interpolation and
// the renderers, the frame-interpolation error kinds, the cache of working
// interpolation profiles and the table of trusted interpolation runtime files.
//
// setup_alignment() runs once per process (start-up calls it before an action
// is dispatched); every accessor below calls it on first use as well, so the
// values are always fixed before they are read. Set-up starts no child,
// writes no file and prints nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/pyjson.hpp"

namespace tvl::alignment {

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
inline constexpr std::int64_t MAX_COMBINE_CUE_AUDIO_OFFSET_SECONDS = 604800;  // 7 days
// Characters after which a subtitle line may be broken (seven CJK marks, six
// ASCII marks, then the space).
inline constexpr std::string_view WRAP_BREAK_AFTER = "，。！？；、：,.!?;: ";
inline constexpr std::string_view OUTPUT_FILE_BUSY_MESSAGE =
    "输出文件被其他程序占用，请关闭正在播放该视频的播放器/文件夹预览后重试";

// Name of the trusted interpolation runtime manifest beside the program.
inline constexpr std::string_view RIFE_MANIFEST_NAME = "macos-rife-manifest.json";

// A different RIFE execution device/profile may produce a valid result.
struct RifeRetryableError : RuntimeError {
  using RuntimeError::RuntimeError;
};
// One interpolation run failed in a way another device or profile may avoid.
struct RifeDeviceError : RifeRetryableError {
  using RifeRetryableError::RifeRetryableError;
};
// The interpolated frames failed the visual contract.
struct RifeVisualCorruptionError : RifeRetryableError {
  using RifeRetryableError::RifeRetryableError;
};

// One required runtime file: size and SHA-256 exactly as the manifest gives
// them (their kinds are not checked here).
struct TrustedRifeFile {
  Json size;
  Json sha256;
  bool operator==(const TrustedRifeFile&) const = default;
};
// Relative path ("folder/name") -> expected size and digest.
using TrustedRifeFiles = std::map<std::string, TrustedRifeFile>;

// One way of running the interpolator; what last passed is remembered per
// executable and render profile.
struct RifeExecutionProfile {
  std::optional<std::string> device;  // none: the interpolator chooses
  std::string workers;
  bool uhd_mode = false;
  std::string label;
};

// Fixes the tool paths (fix_tool_paths) and loads the trusted runtime table
// from the folder of the program's own files. Runs once; later calls do
// nothing.
void setup_alignment();

// Trusted interpolation runtime (read by the frame-interpolation check).
const TrustedRifeFiles& trusted_rife_files();
const std::set<std::string>& trusted_rife_optional_files();  // {".tvl-ready.json", "LICENSE"}
const std::set<std::string>& trusted_rife_directories();     // {"rife-v4.6"}

// Process-wide cache: key (lower-cased absolute executable path + "|" +
// render profile name) -> the profile whose output last passed. Main thread only.
std::map<std::string, RifeExecutionProfile>& rife_profile_cache();

// The manifest's expected platform word for this build: "darwin-" on macOS,
// "linux-" elsewhere, followed by "arm64" for the hardware names "arm64" and
// "aarch64" and "x64" for every other name.
std::string rife_platform_word(std::string_view machine);
// The platform word of the running machine (uname's hardware name).
std::string current_rife_platform_word();

// Reads `folder`/macos-rife-manifest.json and returns its table when its
// "platform" equals `platform_word` exactly. A missing or unreadable file,
// text that is not UTF-8 or not JSON, a top-level value that is not an
// object, a missing member or a member of the wrong kind all give an empty
// table; the table is never partly filled.
TrustedRifeFiles load_trusted_rife_manifest(const std::string& folder, std::string_view platform_word);

}  // namespace tvl::alignment
