/*
 * Breaks subtitle text into lines by estimated character widths. The text is split at its hard
 * breaks, each piece is filled character by character until the width is reached, and the line is
 * cut at a position found by searching backwards. What lies behind the cut starts the next line,
 * so no visible character is lost.
 */
#include "subtitles/line_wrap.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace tvl::subtitles {
namespace {

bool breaks_after(char32_t ch) {
  static const std::u32string marks = text::to_u32(WRAP_BREAK_AFTER);
  return marks.find(ch) != std::u32string::npos;
}

double units_of(std::u32string_view s) {
  double units = 0.0;
  for (char32_t c : s) units += char_units(c);
  return units;
}

std::u32string lstrip32(std::u32string_view s) {
  std::size_t b = 0;
  while (b < s.size() && text::py_isspace(s[b])) ++b;
  return std::u32string(s.substr(b));
}

std::u32string rstrip32(std::u32string_view s) {
  std::size_t e = s.size();
  while (e > 0 && text::py_isspace(s[e - 1])) --e;
  return std::u32string(s.substr(0, e));
}

// The latest break position among the last characters of `cur`, or its
// length when none passes.
std::size_t break_position(const std::u32string& cur) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(cur.size());
  // At least 4 characters stay in front of the break, and the search covers the last 13 positions
  // at most: with 20 characters it runs from 19 down to 7. With exactly 4 it does not run, and the
  // whole buffer becomes the line.
  const std::ptrdiff_t lowest = std::max<std::ptrdiff_t>(4, n - 13);
  for (std::ptrdiff_t k = n - 1; k >= lowest; --k) {
    const char32_t before = cur[static_cast<std::size_t>(k - 1)];
    const char32_t after = cur[static_cast<std::size_t>(k)];
    if (breaks_after(before) || char_units(before) == 1.0 || char_units(after) == 1.0) {
      return static_cast<std::size_t>(k);
    }
  }
  return cur.size();
}

}  // namespace

double char_units(char32_t ch) { return ch > 11903 ? 1.0 : 0.55; }

std::vector<std::string> wrap_line(std::string_view piece, double units_per_line) {
  std::vector<std::string> out;
  std::u32string cur;
  double units = 0.0;
  for (char32_t ch : text::to_u32(piece)) {
    cur.push_back(ch);
    units += char_units(ch);
    // The character that reaches the limit is already in the buffer. With 5 units per line, ten
    // CJK ideographs give lines of 4, 4 and 2.
    if (units >= units_per_line && cur.size() >= 4) {
      const std::size_t best = break_position(cur);
      out.push_back(text::from_u32(rstrip32(std::u32string_view(cur).substr(0, best))));
      cur = lstrip32(std::u32string_view(cur).substr(best));
      units = units_of(cur);
    }
  }
  const std::u32string rest = rstrip32(lstrip32(cur));
  if (!rest.empty()) out.push_back(text::from_u32(rest));
  return out;
}

std::string wrap_event_text(std::string_view escaped_text, double play_res_x, double margin_lr,
                            double font_size) {
  // A canvas 1920 wide with margins of 60 and font size 56 leaves 1777.6 pixels, about 31.7 units.
  // The floor of two font sizes keeps the width positive when the margins take up the canvas.
  const double avail_px = std::max(play_res_x - 2 * margin_lr - 0.4 * font_size, 2 * font_size);
  const double units_per_line = avail_px / std::max(font_size, 1.0);
  std::string joined;
  std::size_t start = 0;
  while (true) {
    const std::size_t hard = escaped_text.find("\\N", start);
    const std::string_view piece =
        escaped_text.substr(start, hard == std::string_view::npos ? std::string_view::npos : hard - start);
    for (const std::string& line : wrap_line(piece, units_per_line)) {
      if (line.empty()) continue;
      if (!joined.empty()) joined += "\\N";
      joined += line;
    }
    if (hard == std::string_view::npos) break;
    // Steps over both characters of the break mark.
    start = hard + 2;
  }
  return joined;
}

}  // namespace tvl::subtitles
