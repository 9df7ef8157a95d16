/*
 * Finds the size at which a video is shown, so that subtitles can be laid out for the picture as
 * the viewer sees it. The ffprobe report yields the coded width and height, and the stream's
 * rotation decides whether they are swapped. Probing and reporting are separate steps: a failure
 * is first held as text in a CanvasProbe, and settling it prints the warning and supplies the
 * default canvas.
 */
#include "subtitles/display_canvas.hpp"

#include <cmath>
#include <exception>
#include <system_error>

#include "media/render_constants.hpp"
#include "media/media_report.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::subtitles {
namespace {

// int(float(value)); none when either conversion fails.
std::optional<std::int64_t> rotation_value(const Json& value) {
  const std::optional<double> d = pyjson::to_float(value);
  // The bound lies just below 2^63 (about 9.22e18), because casting a double outside the 64-bit
  // range is undefined.
  if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*d));
}

std::int64_t stream_rotation(const Json& stream) {
  std::int64_t rotation = 0;
  const Json* side_data = stream.is_object() && stream.contains("side_data_list") ? &stream["side_data_list"] : nullptr;
  if (side_data && pyjson::truthy(*side_data)) {
    if (!side_data->is_array() && !side_data->is_object() && !side_data->is_string()) {
      throw RuntimeError(std::string("'") + pyjson::type_name(*side_data) + "' object is not iterable");
    }
    if (side_data->is_array()) {
      for (const Json& element : *side_data) {
        if (element.is_object()) {
          auto it = element.find("rotation");
          if (it == element.end()) continue;
          // A later entry overrides an earlier one, while a value that cannot be converted leaves
          // the earlier rotation standing.
          if (const auto r = rotation_value(*it)) rotation = *r;
        } else if (!element.is_array() && !element.is_string()) {
          throw RuntimeError(std::string("argument of type '") + pyjson::type_name(element) +
                             "' is not iterable");
        }
      }
    }
  }
  // An explicit side-data rotation of 0 counts like a missing one, so the tag can still decide.
  if (rotation == 0) {
    const Json* tags = stream.contains("tags") ? &stream["tags"] : nullptr;
    if (tags && tags->is_object()) {
      auto it = tags->find("rotate");
      if (it != tags->end()) rotation = rotation_value(*it).value_or(0);
    }
  }
  return rotation;
}

}  // namespace

Canvas display_canvas_from_report(const Json& report) {
  const media::MediaReport probe(report, {});
  const Json* video = probe.first_stream("video");
  if (!video) throw RuntimeError("");
  Canvas canvas{probe.whole(*video, "width"), probe.whole(*video, "height")};
  const std::int64_t rotation = stream_rotation(*video);
  // Dropping the sign and whole half turns leaves 90 for -90, 90 and 270, and 0 for 180; 45 stays
  // 45 and swaps nothing.
  const std::int64_t turned = (rotation < 0 ? -rotation : rotation) % 180;
  if (turned == 90) std::swap(canvas.width, canvas.height);
  return canvas;
}

CanvasProbe probe_display_canvas(const std::string& video_path) {
  try {
    media::ProbeWording wording;
    wording.checked_path = false;
    wording.unstarted = [](const std::system_error& e, const std::vector<std::string>& argv) {
      throw RuntimeError(os_error_text(e, argv[0]));
    };
    return {display_canvas_from_report(media::probe_media(video_path, wording).document()), {}};
  } catch (const std::exception& e) {
    // The empty canvas marks the failure, not the text, which may itself be empty.
    return {std::nullopt, e.what()};
  }
}

Canvas settle_canvas(const CanvasProbe& probe) {
  if (probe.canvas) return *probe.canvas;
  runtime::print_line("[Subtitles] Warning: probe failed (" + text::one_line(probe.failure) + "), assuming 1920x1080");
  return Canvas{};
}

Canvas probe_display_dimensions(const std::string& video_path) { return settle_canvas(probe_display_canvas(video_path)); }

}  // namespace tvl::subtitles
