/*
 * Reads a front-end JSON style object into a SubtitleStyle field by field. Text members pass
 * through style_text, while numbers pass through range checkers that throw ValueError. Each
 * checker runs inside Decoded::of, so a bad number stays with its own field and the fields after
 * it are still read.
 */
#include "subtitles/subtitle_style.hpp"

#include <cmath>
#include <cstdio>

#include "platform/errors.hpp"
#include "platform/py_text.hpp"
#include "platform/pyjson.hpp"

namespace tvl::subtitles {
namespace {

using pyjson::member_or_null;

// Style sizes beyond this (in reference pixels) are refused before any
// integer conversion or scaling.
constexpr double MAX_STYLE_SIZE = 10000.0;

std::string general_form(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

// A style number as a float that must be finite (and, with a bound, within it).
double finite_style_number(const Json& value, const char* key, std::optional<double> bound = std::nullopt) {
  const double d = pyjson::float_value(value);
  // NaN compares false with the bound, so the isfinite test is what refuses it. Without a bound,
  // as for posY, finiteness is the whole check.
  if (!std::isfinite(d) || (bound && std::fabs(d) > *bound)) {
    std::string range = bound ? " within -" + general_form(*bound) + " .. " + general_form(*bound) : "";
    throw ValueError(std::string("subtitle style ") + key + " must be a finite number" + range + ", got " +
                     pytext::text_form(value));
  }
  return d;
}

std::optional<std::int64_t> font_size_of(const Json& value) {
  if (!pyjson::truthy(value)) return std::nullopt;
  // A float is checked while still a double, so 10000.5 is refused before the integer conversion;
  // integers are left to the range test below.
  if (value.is_number_float()) finite_style_number(value, "fontSize", MAX_STYLE_SIZE);
  const std::int64_t size = pyjson::int_value(value);
  if (size > static_cast<std::int64_t>(MAX_STYLE_SIZE) || size < -static_cast<std::int64_t>(MAX_STYLE_SIZE)) {
    throw ValueError("subtitle style fontSize must be within -10000 .. 10000, got " + std::to_string(size));
  }
  return size;
}

}  // namespace

std::optional<std::string> style_text(const Json& value) {
  if (!pyjson::truthy(value)) return std::nullopt;
  return pytext::text_form(value);
}

SubtitleStyle decode_subtitle_style(const Json& style) {
  SubtitleStyle s;
  s.enabled = pyjson::truthy(member_or_null(style, "enabled"));
  if (!pyjson::truthy(style) || !style.is_object()) return s;
  s.font_family = style_text(member_or_null(style, "fontFamily"));
  s.font_size = Decoded<std::optional<std::int64_t>>::of([&] { return font_size_of(member_or_null(style, "fontSize")); });
  s.color = style_text(member_or_null(style, "color"));
  s.outline_color = style_text(member_or_null(style, "outlineColor"));
  // Presence decides here, not truthiness: an explicit 0 is kept as a width of 0 instead of
  // falling back to 3.0.
  if (style.contains("outlineWidth")) {
    s.outline_width =
        Decoded<double>::of([&] { return finite_style_number(style["outlineWidth"], "outlineWidth", MAX_STYLE_SIZE); });
  }
  // A missing key means bold, but an explicit null or false turns it off.
  s.bold = !style.contains("bold") || pyjson::truthy(style["bold"]);
  if (style.contains("posY")) s.pos_y = Decoded<double>::of([&] { return finite_style_number(style["posY"], "posY"); });
  return s;
}

}  // namespace tvl::subtitles
