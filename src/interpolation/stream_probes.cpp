/*
 * Reads stream facts through ffprobe and turns them into decisions for interpolation. One probe
 * returns the JSON of the first video stream; the pixel aspect, geometry and colour readers start
 * from it, each launching ffprobe again, and differ in how they treat failure: the aspect reader
 * falls back to 1/1, the others raise RuntimeError with a prefix. The colour record then selects a
 * filter chain or is held against the BT.709 contract. A separate check reads a folder and
 * verifies that its images are numbered 1 to n without gaps.
 */
#include "interpolation/stream_probes.hpp"

#include <dirent.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "media/ffmpeg_runner.hpp"
#include "media/tools.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/py_text.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::interpolation {
namespace {

// Missing, null or empty ("falsy") values read as "".
std::string color_text(const Json& stream, const char* key) {
  const Json& v = pyjson::member_or_null(stream, key);
  if (!pyjson::truthy(v)) return "";
  return text::lower(pytext::text_form(v));
}

bool is_unknown(const std::string& value) {
  return value.empty() || value == "unknown" || value == "unspecified" || value == "reserved";
}

bool is_hdr(const std::string& transfer) { return transfer == "smpte2084" || transfer == "arib-std-b67"; }

// Runs `body`; any failure becomes RuntimeError prefix + its text, nesting it.
template <typename Body>
auto wrapped(std::string_view prefix, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::throw_with_nested(RuntimeError(std::string(prefix) + e.what()));
  }
}

}  // namespace

Json probe_video_stream_metadata(const std::string& video_path) {
  const std::vector<std::string> argv = media::tool_command(
      media::Tool::Ffprobe,
      {"-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=width,height,pix_fmt,sample_aspect_ratio,color_range,color_space,color_transfer,color_primaries",
       "-of", "json", paths::abspath(video_path)});
  const proc::RunResult run = media::run_tool(argv);
  if (run.exit_code != 0) {
    const std::string err = text::strip(media::process_output_text(run.stderr_text));
    throw RuntimeError(err.empty() ? std::string("ffprobe failed") : err);
  }
  const std::string out = text::sanitize_utf8(run.stdout_text);
  Json report;
  try {
    // Empty output is read as an empty object, so it ends in the missing-stream error below and
    // not in a JSON parse error.
    report = pyjson::loads(out.empty() ? std::string("{}") : out);
  } catch (const pyjson::JsonDecodeError& e) {
    throw ValueError(e.what());
  }
  const Json& streams = pyjson::member_or_null(report, "streams");
  if (!streams.is_array() || streams.empty()) throw RuntimeError("缺少视频流");
  return streams.front();
}

// A failed probe does not throw; anything unusable becomes 1/1. A ratio of 16:15 comes back as
// 16/15, and 0:1 as 1/1 because both parts must be positive.
std::string probe_video_sar(const std::string& video_path) {
  try {
    const Json stream = probe_video_stream_metadata(video_path);
    const Json& raw = pyjson::member_or_null(stream, "sample_aspect_ratio");
    std::string ratio = pyjson::truthy(raw) ? pytext::text_form(raw) : std::string("1:1");
    // Colons separate options in an ffmpeg filter, where this value ends up after setsar=sar=, so
    // the slash form is needed.
    std::replace(ratio.begin(), ratio.end(), ':', '/');
    const std::size_t slash = ratio.find('/');
    if (slash == std::string::npos) return "1/1";
    const auto num = num::parse_py_int(ratio.substr(0, slash));
    const auto den = num::parse_py_int(ratio.substr(slash + 1));
    if (num && den && *num > 0 && *den > 0) return std::to_string(*num) + "/" + std::to_string(*den);
  } catch (const std::exception&) {
  }
  return "1/1";
}

std::pair<std::int64_t, std::int64_t> probe_video_geometry(const std::string& video_path) {
  return wrapped("无法读取 RIFE 视频尺寸: ", [&] {
    const Json stream = probe_video_stream_metadata(video_path);
    auto dimension = [&](const char* key) -> std::int64_t {
      const Json& v = pyjson::member_or_null(stream, key);
      // A missing size reads as 0 rather than failing here; select_rife_temp_parent rejects it
      // later in the run.
      if (!pyjson::truthy(v)) return 0;
      const std::optional<std::int64_t> n = pyjson::to_int(v);
      if (!n) throw ValueError("invalid literal for int() with base 10: " + text::py_repr(pytext::text_form(v)));
      return *n;
    };
    // Read in its own statement because the order in which function arguments are evaluated is
    // unspecified; a bad width is thus reported before a bad height.
    const std::int64_t width = dimension("width");
    return std::make_pair(width, dimension("height"));
  });
}

ColorRecord color_record_of(const Json& stream) {
  return ColorRecord{color_text(stream, "pix_fmt"), color_text(stream, "color_range"),
                     color_text(stream, "color_space"), color_text(stream, "color_transfer"),
                     color_text(stream, "color_primaries")};
}

ColorRecord probe_video_color_contract(const std::string& video_path) {
  return wrapped("无法读取 RIFE 色彩信息: ", [&] { return color_record_of(probe_video_stream_metadata(video_path)); });
}

std::string_view rife_color_chain_for(const ColorRecord& color) {
  // The transfer alone decides HDR, even when the other tags are missing. Other clips need all
  // four tags for the conversion chain: one unknown primaries value is enough for the scaling
  // chain. pix_fmt has no say.
  if (is_hdr(color.transfer)) return RIFE_TONEMAP_CHAIN;
  const bool known = !is_unknown(color.range) && !is_unknown(color.space) && !is_unknown(color.transfer) &&
                     !is_unknown(color.primaries);
  return known ? RIFE_CONVERSION_CHAIN : RIFE_SCALING_CHAIN;
}

std::string rife_source_color_filter(const std::string& video_path) {
  const ColorRecord color = probe_video_color_contract(video_path);
  if (is_hdr(color.transfer)) {
    runtime::print_line("[RIFE] 检测到 HDR (" + text::one_line(color.transfer) + ")，统一 tone-map 到 BT.709。");
  }
  return std::string(rife_color_chain_for(color));
}

std::string bt709_contract_notes(const ColorRecord& color) {
  // fields and expected are paired by index, so a change of order must touch both. A record of
  // yuv420p, pc, bt709, empty, bt709 gives "range=pc, transfer=unknown"; an empty result means the
  // contract holds.
  const std::pair<const char*, const std::string*> fields[] = {
      {"pix_fmt", &color.pix_fmt}, {"range", &color.range},         {"space", &color.space},
      {"transfer", &color.transfer}, {"primaries", &color.primaries}};
  const char* expected[] = {"yuv420p", "tv", "bt709", "bt709", "bt709"};
  std::string notes;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string& value = *fields[i].second;
    if (value == expected[i]) continue;
    if (!notes.empty()) notes += ", ";
    notes += std::string(fields[i].first) + "=" + (value.empty() ? std::string("unknown") : value);
  }
  return notes;
}

ColorRecord assert_bt709_color_contract(const std::string& video_path, std::string_view label) {
  const ColorRecord color = probe_video_color_contract(video_path);
  const std::string notes = bt709_contract_notes(color);
  if (!notes.empty()) throw RuntimeError(std::string(label) + "色彩契约异常: " + notes);
  return color;
}

bool numbered_image_contract(const std::string& directory, std::int64_t expected_frames, std::string_view extension) {
  std::string ext = text::lower(extension);
  // Strips leading dots, so .PNG and png both give the suffix .png; file names are then matched
  // case-sensitively. An extension made of dots alone leaves nothing and fails.
  ext.erase(0, ext.find_first_not_of('.') == std::string::npos ? ext.size() : ext.find_first_not_of('.'));
  if (ext.empty()) return false;
  const std::string suffix = "." + ext;
  std::vector<std::string> names;
  // A folder that cannot be opened yields no names and so passes only when no frames are expected.
  if (DIR* handle = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(handle)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(name);
      }
    }
    ::closedir(handle);
  }
  // The walk below relies on zero padding: 00000002.png sorts before 00000010.png, whereas an
  // unpadded 10.png would come before 2.png and fail the comparison.
  std::sort(names.begin(), names.end());  // UTF-8 byte order is code-point order
  // Another count can never read 1..n.
  if (static_cast<std::int64_t>(names.size()) != std::max<std::int64_t>(expected_frames, 0)) return false;
  std::int64_t next = 1;
  for (const std::string& name : names) {
    const std::string stem = paths::splitext(name).first;
    if (stem.empty()) return false;
    std::int64_t value = 0;
    std::size_t pos = 0;
    while (pos < stem.size()) {
      const int digit = text::unicode_decimal_value(text::decode_utf8(stem, pos));
      if (digit < 0) return false;
      if (value > (INT64_MAX - digit) / 10) return false;  // far beyond any frame count
      value = value * 10 + digit;
    }
    // Gaps and duplicates both show here: 1, 2, 4 fails at the third name, and 01.png beside 1.png
    // fails at the second.
    if (value != next) return false;
    ++next;
  }
  return true;
}

}  // namespace tvl::interpolation
