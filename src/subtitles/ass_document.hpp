#pragma once
// ASS subtitle documents (script type v4.00+) for ffmpeg's `ass` filter.
//
// The canvas (PlayResX x PlayResY) is the display size of the video that
// carries the subtitles; style sizes refer to a 1080-line picture and are
// scaled by canvas height / 1080, side margins by canvas width / 1920.
// Rounding is half-to-even on the exact double value; integer conversions
// truncate toward zero. Event texts are trimmed (Python's whitespace set),
// their backslashes and braces replaced by full-width look-alikes (so no
// override tag can be read from them), their NULs removed (the document is
// read as C text) and wrapped to the canvas.
//
// The style is the decoded SubtitleStyle (all defaults when the front end
// gave none). A font name never adds lines or fields: its line breaks and
// commas become spaces; a colour holding either takes its default.
// Non-finite or absurd style numbers raise their kept ValueError here.
//
// build_ass_file computes everything before it opens the file, so a failed
// build leaves no file and an existing one untouched. It prints nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "subtitles/subtitle_style.hpp"

namespace tvl::subtitles {

// One subtitle event on the timeline of the video that will carry it.
struct SubtitleEvent {
  double start = 0.0;
  double end = 0.0;
  std::optional<std::string> text;  // none: no text
  bool operator==(const SubtitleEvent&) const = default;
};

inline constexpr std::string_view DEFAULT_FONT = "PingFang SC";

// The style values of one document on one canvas.
struct ResolvedStyle {
  std::string font;
  std::int64_t size = 56;     // Fontsize (scaled, at least 8)
  std::string primary;        // "&H00BBGGRR"
  std::string outline_colour;
  std::string outline;        // Outline, shortest general form of the 2-decimal rounding
  int bold = -1;              // -1 or 0
  double pos_y = 88.0;
  std::int64_t margin_lr = 60;
  int alignment = 2;          // 2 (bottom centre) or 8 (top centre)
  std::int64_t margin_v = 129;
  bool operator==(const ResolvedStyle&) const = default;
};

// Derived values of `style` on a W x H canvas; ValueError for a value that
// cannot be converted (fontSize, outlineWidth, posY: the first of them).
ResolvedStyle resolve_style(const SubtitleStyle& style, std::int64_t play_res_x, std::int64_t play_res_y);

// "Style: Default,..." line of a resolved style.
std::string style_line(const ResolvedStyle& style);

// "&H00" + BBGGRR of "RRGGBB" (leading "#"s dropped), upper-cased; the
// default when there is no value (see style_text), it is not six characters
// long, or holds a line break or comma.
std::string hex_to_ass_color(const std::optional<std::string>& hex_color, std::string_view default_colour = "FFFFFF");

// Backslash -> U+FF3C, "{" -> U+FF5B, "}" -> U+FF5D, CR -> space, LF -> "\N";
// a NUL is removed (the ass filter reads the document as C text, so a NUL
// would silently end it and drop every later event).
std::string ass_escape(std::string_view text);

// "H:MM:SS.ss" ("%05.2f" seconds, no carry into the minutes); negative and
// NaN times are 0. ValueError for an infinite time.
std::string fmt_ass_time(double sec);

// The whole document (byte order mark, LF line ends, final LF).
std::string ass_document_text(const std::vector<SubtitleEvent>& events, const SubtitleStyle& style,
                              std::int64_t play_res_x = 1920, std::int64_t play_res_y = 1080);

// Writes ass_document_text() to out_path (created or truncated) and returns
// out_path. The write's OS error propagates (std::system_error).
std::string build_ass_file(const std::vector<SubtitleEvent>& events, const SubtitleStyle& style,
                           const std::string& out_path, std::int64_t play_res_x = 1920,
                           std::int64_t play_res_y = 1080);

}  // namespace tvl::subtitles
