#pragma once
// Probes of a video's first stream for frame interpolation, and the BT.709
// colour convention it works in: 8-bit 4:2:0, limited range, BT.709 matrix,
// transfer and primaries. Every probe starts one ffprobe child from an
// argument vector and waits for it; nothing is cached.
#include <cstdint>
#include <string>
#include <utility>

#include "media/render_constants.hpp"
#include "platform/pyjson.hpp"

namespace tvl::interpolation {

// Five lower-case texts of a stream, empty when ffprobe reports nothing.
struct ColorRecord {
  std::string pix_fmt;
  std::string range;
  std::string space;
  std::string transfer;
  std::string primaries;
  bool operator==(const ColorRecord&) const = default;
};

// The chains that bring a source to the contract (also the choices of
// rife_source_color_filter).
inline constexpr std::string_view RIFE_TONEMAP_CHAIN =
    "zscale=t=linear:npl=100,format=gbrpf32le,tonemap=hable:desat=0,zscale=p=bt709:t=bt709:m=bt709:r=limited,"
    "format=yuv420p,setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709";
inline constexpr std::string_view RIFE_CONVERSION_CHAIN =
    "zscale=p=bt709:t=bt709:m=bt709:r=limited,format=yuv420p,"
    "setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709";
inline constexpr std::string_view RIFE_SCALING_CHAIN =
    "scale=out_range=tv:out_color_matrix=bt709,format=yuv420p,"
    "setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709";

// The first video stream's record (width, height, pix_fmt,
// sample_aspect_ratio and the four colour keys, as ffprobe gives them).
// RuntimeError with ffprobe's stripped stderr (or "ffprobe failed") on a
// non-zero exit, "缺少视频流" without a video stream; the JSON reader's error
// for output that is not JSON; an OS error when ffprobe cannot be started.
Json probe_video_stream_metadata(const std::string& video_path);

// "N/D" with both parts positive integers (not reduced), else "1/1". Never throws.
std::string probe_video_sar(const std::string& video_path);

// (width, height), 0 for a missing or zero value. Every failure becomes
// RuntimeError "无法读取 RIFE 视频尺寸: " + the underlying text (nested).
std::pair<std::int64_t, std::int64_t> probe_video_geometry(const std::string& video_path);

// Every failure becomes RuntimeError "无法读取 RIFE 色彩信息: " + text (nested).
ColorRecord probe_video_color_contract(const std::string& video_path);
// The colour record of a stream record.
ColorRecord color_record_of(const Json& stream);

// The chain that brings the source to the contract: tone-mapping for PQ or
// HLG (after printing the HDR line), conversion when the range, matrix,
// transfer and primaries are all known, scaling otherwise.
std::string rife_source_color_filter(const std::string& video_path);
// The choice alone, from a colour record (prints nothing).
std::string_view rife_color_chain_for(const ColorRecord& color);

// The colour record when the video meets the contract; otherwise
// RuntimeError label + "色彩契约异常: " + "field=value" notes joined by ", ".
ColorRecord assert_bt709_color_contract(const std::string& video_path, std::string_view label = "RIFE 输出");
// The notes of a colour record against the contract (empty when it passes).
std::string bt709_contract_notes(const ColorRecord& color);

// Whether `directory` holds exactly the images 1..expected_frames named
// "<digits>." + extension (sorted by name, so names must be zero-padded).
bool numbered_image_contract(const std::string& directory, std::int64_t expected_frames,
                             std::string_view extension = media::RIFE_IMAGE_EXTENSION);

}  // namespace tvl::interpolation
