#pragma once
// The display canvas of a video: width and height of its first video stream
// after the stream's rotation (side data first, the "rotate" tag when that
// gives none; +-90 and +-270 exchange the two). Never fails towards the
// caller: any probe failure prints
//   "[Subtitles] Warning: probe failed (<reason>), assuming 1920x1080"
// and answers 1920 x 1080. Each call runs its own ffprobe child (stdin
// /dev/null); the path reaches ffprobe in absolute form.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/pyjson.hpp"

namespace tvl::subtitles {

struct Canvas {
  std::int64_t width = 1920;
  std::int64_t height = 1080;
  bool operator==(const Canvas&) const = default;
};

// Steps after the probe, on the parsed ffprobe report; throws (with the
// reason that the warning shows) when the report has no usable video stream.
Canvas display_canvas_from_report(const Json& report);

Canvas probe_display_dimensions(const std::string& video_path);

// The same probe without its warning: the canvas, or the reason that the
// warning would show. settle_canvas prints that warning (when the probe
// failed) and answers what probe_display_dimensions would have answered, so
// a probe run early can be reported where the canvas is needed.
struct CanvasProbe {
  std::optional<Canvas> canvas;
  std::string failure;
};
CanvasProbe probe_display_canvas(const std::string& video_path);
Canvas settle_canvas(const CanvasProbe& probe);

}  // namespace tvl::subtitles
