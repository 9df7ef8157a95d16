#pragma once
// Line wrapping of subtitle texts without font metrics: every code point
// counts 1.0 (from U+2E80 on: CJK, kana, Hangul, full-width forms, emoji) or
// 0.55 (everything below) of the font size, and a greedy filler breaks a line
// at the latest acceptable position among its last characters (after
// punctuation or a space, or next to a full-width character). Pure functions;
// never throw for valid UTF-8 (invalid bytes count as U+FFFD).
#include <string>
#include <string_view>
#include <vector>

namespace tvl::subtitles {

// Characters after which a subtitle line may be broken (seven CJK marks, six
// ASCII marks, then the space).
inline constexpr std::string_view WRAP_BREAK_AFTER = "，。！？；、：,.!?;: ";

// Width of one code point in units of the font size: 1.0 or 0.55.
double char_units(char32_t ch);

// The lines of one piece of text without hard breaks, for a line of
// `units_per_line` width units. May be empty and may hold an empty line.
std::vector<std::string> wrap_line(std::string_view text, double units_per_line);

// An escaped event text (its only backslashes are "\N" hard breaks) wrapped
// for a canvas `play_res_x` pixels wide with side margins `margin_lr` and a
// font `font_size` pixels high; lines joined by "\N", empty lines dropped.
std::string wrap_event_text(std::string_view escaped_text, double play_res_x, double margin_lr,
                            double font_size);

}  // namespace tvl::subtitles
