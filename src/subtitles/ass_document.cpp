/*
 * Turns timed events and a style into an ASS subtitle document and writes it to disk. The style is
 * first resolved against the play resolution; the result feeds both the single style row and the
 * wrapping of each event's text. Font and colour values must not carry commas or line breaks into
 * that row, where they would shift or end its fields. The whole document is composed in memory
 * before the output is opened, so an error while composing leaves an existing file untouched.
 */
#include "subtitles/ass_document.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "subtitles/line_wrap.hpp"

namespace tvl::subtitles {
namespace {

// Text that one_line would alter counts as holding a break.
bool holds_field_break(std::string_view s) {
  if (s.find(',') != std::string_view::npos) return true;
  return text::one_line(s) != s;
}

// %g drops trailing zeros, so 3.0 becomes "3" and 2.50 becomes "2.5".
std::string general_form(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

std::string resolve_font(const SubtitleStyle& style) {
  std::string font = style.font_family.value_or(std::string(DEFAULT_FONT));
  if (font == "Microsoft YaHei") font = std::string(DEFAULT_FONT);
  font = text::one_line(font);
  // A style row cannot quote a comma, so "Foo,Bar" becomes "Foo Bar".
  std::replace(font.begin(), font.end(), ',', ' ');
  return font;
}

}  // namespace

ResolvedStyle resolve_style(const SubtitleStyle& style, std::int64_t play_res_x, std::int64_t play_res_y) {
  ResolvedStyle r;
  r.font = resolve_font(style);
  // Sizes are meant for a height of 1080. At 720 the default size 56 becomes 37.33, rounded to 37;
  // the result is never below 8.
  const double y_scale = static_cast<double>(play_res_y) / 1080.0;
  const std::int64_t font_size = style.font_size.get().value_or(56);
  r.size = std::max<std::int64_t>(8, num::py_round_int(static_cast<double>(font_size) * y_scale));
  r.primary = hex_to_ass_color(style.color, "FFFFFF");
  r.outline_colour = hex_to_ass_color(style.outline_color, "000000");
  r.outline = general_form(num::py_round(style.outline_width.get() * y_scale, 2));
  // ASS writes true as -1.
  r.bold = style.bold ? -1 : 0;
  const double pos_y = style.pos_y.get();
  r.pos_y = std::max(0.0, std::min(100.0, pos_y));
  r.margin_lr = std::max<std::int64_t>(16, num::py_round_int(static_cast<double>(60 * play_res_x) / 1920.0));
  const double h = static_cast<double>(play_res_y);
  // Alignment 8 is top centre and 2 is bottom centre, and the margin is measured from that edge.
  // At height 1080, pos_y 10 gives 108 from the top and 90 gives 108 from the bottom; exactly 50
  // belongs to the bottom case.
  if (r.pos_y < 50) {
    r.alignment = 8;
    r.margin_v = static_cast<std::int64_t>(h * r.pos_y / 100);
  } else {
    r.alignment = 2;
    r.margin_v = static_cast<std::int64_t>(h * (100 - r.pos_y) / 100);
  }
  return r;
}

// The values must keep the order of the style Format line in ass_document_text; a field added to
// one has to be added to the other.
std::string style_line(const ResolvedStyle& s) {
  return "Style: Default," + s.font + "," + std::to_string(s.size) + "," + s.primary + ",&H000000FF," +
         s.outline_colour + ",&H7F000000," + std::to_string(s.bold) + ",0,0,0,100,100,0,0,1," + s.outline +
         ",0.5," + std::to_string(s.alignment) + "," + std::to_string(s.margin_lr) + "," +
         std::to_string(s.margin_lr) + "," + std::to_string(s.margin_v) + ",1";
}

std::string hex_to_ass_color(const std::optional<std::string>& hex_color, std::string_view default_colour) {
  std::string h = hex_color.value_or(std::string(default_colour));
  std::size_t hashes = 0;
  while (hashes < h.size() && h[hashes] == '#') ++hashes;
  h.erase(0, hashes);
  if (text::utf8_length(h) != 6 || holds_field_break(h)) h = std::string(default_colour);
  // ASS stores colours as blue, green, red, after an alpha byte where 00 is opaque: "#FF8000"
  // becomes "&H000080FF".
  const std::string reordered = text::utf8_slice(h, 4, 6) + text::utf8_slice(h, 2, 4) + text::utf8_slice(h, 0, 2);
  return text::upper("&H00" + reordered);
}

// Braces and backslashes would start ASS override codes, so full-width forms stand in for them.
// Working byte by byte is sound because these ASCII values do not occur inside a multi-byte UTF-8
// character.
std::string ass_escape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '\\': out += "\xEF\xBC\xBC"; break;  // U+FF3C
      case '{': out += "\xEF\xBD\x9B"; break;   // U+FF5B
      case '}': out += "\xEF\xBD\x9D"; break;   // U+FF5D
      case '\r': out += ' '; break;
      case '\n': out += "\\N"; break;
      case '\0': break;  // the filter reads the document as C text: a NUL would end it
      default: out += c;
    }
  }
  return out;
}

// x // y of two floats, computed the way Python does (through fmod, so a
// quotient that rounds up to a whole number does not carry).
static double py_floordiv(double x, double y) {
  double mod = std::fmod(x, y);
  double div = (x - mod) / y;
  if (mod != 0.0 && ((y < 0) != (mod < 0))) div -= 1.0;
  if (div == 0.0) return std::copysign(0.0, x / y);
  double floordiv = std::floor(div);
  // The quotient should be whole by now; if rounding left it just under, floor lands one too low
  // and this restores it.
  if (div - floordiv > 0.5) floordiv += 1.0;
  return floordiv;
}

std::string fmt_ass_time(double sec) {
  const double x = sec > 0.0 ? sec : 0.0;  // NaN and negatives become 0
  // Checked before the casts, since converting an infinite double to an integer is undefined in
  // C++.
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
  const auto hours = static_cast<std::int64_t>(py_floordiv(x, 3600.0));
  const auto minutes = static_cast<std::int64_t>(py_floordiv(std::fmod(x, 3600.0), 60.0));
  const double seconds = std::fmod(x, 60.0);
  char buf[96];
  // 3725.5 gives 1 hour, 2 minutes and 5.5 seconds, printed as "1:02:05.50".
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%05.2f", static_cast<long long>(hours),
                static_cast<long long>(minutes), seconds);
  return buf;
}

std::string ass_document_text(const std::vector<SubtitleEvent>& events, const SubtitleStyle& style,
                              std::int64_t play_res_x, std::int64_t play_res_y) {
  const ResolvedStyle s = resolve_style(style, play_res_x, play_res_y);
  std::vector<std::string> lines = {
      "[Script Info]",
      "ScriptType: v4.00+",
      "PlayResX: " + std::to_string(play_res_x),
      "PlayResY: " + std::to_string(play_res_y),
      "ScaledBorderAndShadow: yes",
      "WrapStyle: 0",
      "",
      "[V4+ Styles]",
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
      "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding",
      style_line(s),
      "",
      "[Events]",
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
  };
  for (const SubtitleEvent& e : events) {
    // Stripped before escaping, because afterwards an outer newline would be a literal \N that
    // strip leaves in place.
    const std::string escaped = ass_escape(text::strip(e.text.value_or("")));
    if (escaped.empty()) continue;
    // Events of zero or negative length are dropped.
    if (e.end <= e.start) continue;
    // Wrapping follows escaping, as the escape would replace the backslash of any \N already
    // inserted.
    const std::string wrapped = wrap_event_text(escaped, static_cast<double>(play_res_x),
                                                static_cast<double>(s.margin_lr), static_cast<double>(s.size));
    // Zero margins make the style's margins apply. Text is the last field, so commas in it do no
    // harm.
    lines.push_back("Dialogue: 0," + fmt_ass_time(e.start) + "," + fmt_ass_time(e.end) + ",Default,,0,0,0,," +
                    wrapped);
  }
  // The UTF-8 byte order mark tells readers the encoding.
  std::string doc = "\xEF\xBB\xBF";
  for (const std::string& line : lines) {
    doc += line;
    doc += '\n';
  }
  return doc;
}

std::string build_ass_file(const std::vector<SubtitleEvent>& events, const SubtitleStyle& style,
                           const std::string& out_path,
                           std::int64_t play_res_x, std::int64_t play_res_y) {
  const std::string doc = ass_document_text(events, style, play_res_x, play_res_y);
  std::FILE* f = std::fopen(out_path.c_str(), "wb");
  if (!f) throw std::system_error(errno, std::generic_category(), out_path);
  const bool written = std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
  // Saved because fclose may overwrite errno. The close is checked too, since buffered data may
  // fail to reach the disk only then.
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) throw std::system_error(written ? errno : write_errno, std::generic_category(), out_path);
  return out_path;
}

}  // namespace tvl::subtitles
