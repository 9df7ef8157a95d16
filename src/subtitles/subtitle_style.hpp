#pragma once
// The subtitle style of a merge or an export, decoded once where the request
// comes in: the front end's JSON object (camelCase keys); null, empty or no
// object means all defaults and no subtitles. A style number that cannot be
// used keeps its ValueError, raised when the document is built (after the
// canvas probe), in the order fontSize, outlineWidth, posY. Decoding never
// throws.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/decoded.hpp"
#include "platform/pyjson.hpp"

namespace tvl::subtitles {

struct SubtitleStyle {
  bool enabled = false;                      // truthy "enabled"
  std::optional<std::string> font_family;    // truthy "fontFamily", in text form
  // "fontSize" as an integer within -10000 .. 10000; none (the default size)
  // when falsy.
  Decoded<std::optional<std::int64_t>> font_size = std::optional<std::int64_t>();
  std::optional<std::string> color;          // truthy "color", in text form
  std::optional<std::string> outline_color;  // truthy "outlineColor", in text form
  Decoded<double> outline_width = 3.0;       // finite, within -10000 .. 10000
  bool bold = true;                          // missing, or truthy
  Decoded<double> pos_y = 88.0;              // finite
};

SubtitleStyle decode_subtitle_style(const Json& style);

// A style text value: its text form when truthy, none otherwise.
std::optional<std::string> style_text(const Json& value);

}  // namespace tvl::subtitles
