/*
 * Checks how subtitle events and a JSON style become an ASS document. A style passes through
 * pyjson::loads and decode_subtitle_style, then goes to resolve_style for the numbers that depend
 * on the canvas, or to ass_document_text for the whole text. The helpers for colours, escaping and
 * times are also tested by themselves. Without events the document has 13 lines, so the first
 * Dialogue line has index 13. The build_ass_file tests work in temporary folders and check both
 * what is written and that a bad style leaves an old file as it was.
 */
#include "subtitles/ass_document.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "support/media.hpp"
#include "support/test_util.hpp"

namespace {

using tvl::Json;
using namespace tvl::subtitles;

// Checks the UTF-8 byte order mark and the final newline, then splits what follows the mark. The
// EXPECTs record a failure and go on, so a test still compares its lines afterwards.
std::vector<std::string> lines_of(const std::string& doc) {
  EXPECT_EQ(doc.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(doc.back(), '\n');
  return tvl::test::split_lines(doc.substr(3));
}

TEST(SubtitleDocument, DefaultStyleOnFullHd) {
  const std::string doc = ass_document_text({{1, 3.5, "Hello"}}, decode_subtitle_style(Json::object()));
  const std::vector<std::string> want = {
      "[Script Info]",
      "ScriptType: v4.00+",
      "PlayResX: 1920",
      "PlayResY: 1080",
      "ScaledBorderAndShadow: yes",
      "WrapStyle: 0",
      "",
      "[V4+ Styles]",
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding",
      "Style: Default,PingFang SC,56,&H00FFFFFF,&H000000FF,&H00000000,&H7F000000,-1,0,0,0,100,100,0,0,1,3,0.5,2,60,"
      "60,129,1",
      "",
      "[Events]",
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
      "Dialogue: 0,0:00:01.00,0:00:03.50,Default,,0,0,0,,Hello",
  };
  // The whole document is compared, so a change in field order or a default shows here. MarginV
  // 129 comes from the default posY of 88: the remaining 12 percent of 1080 is 129.6, cut to 129.
  EXPECT_EQ(lines_of(doc), want);
  EXPECT_EQ(ass_document_text({{1, 3.5, "Hello"}}, decode_subtitle_style(nullptr)), doc);  // null style: the same defaults
}

// Size and outline scale with height / 1080, the side margin is width / 32, and margin_v is the
// distance to the nearer edge. On 1080 x 1920 that gives 56 * 1920 / 1080 = 99.6, so 100, an
// outline of 5.33, and 1080 / 32 = 33.75, so 34. Size and side margin round with halves to even,
// while margin_v is cut, as 64.8 to 64.
TEST(SubtitleDocument, StyleValuesByCanvasAndStyle) {
  struct Case {
    const char* style;
    std::int64_t w, h;
    std::int64_t size;
    const char* outline;
    int bold;
    int alignment;
    std::int64_t margin_lr, margin_v;
  };
  // A posY below 50 anchors at the top (alignment 8) and measures down from there; from 50 on the
  // anchor is the bottom (2). Values outside 0 to 100 are clamped, so 130 gives a bottom margin of
  // 0. A fontSize of 0 or null means the default, but an outlineWidth of 0 stays 0. Bold follows
  // Python truthiness, so the text "no" is bold. The lower limits are 8 for size and 16 for the
  // side margin, both reached on 200 x 100.
  const Case cases[] = {
      {"{}", 1920, 1080, 56, "3", -1, 2, 60, 129},
      {"{}", 1080, 1920, 100, "5.33", -1, 2, 34, 230},
      {"{}", 1280, 720, 37, "2", -1, 2, 40, 86},
      {R"({"fontSize": 25})", 960, 540, 12, "1.5", -1, 2, 30, 64},  // 12.5 -> 12
      {"{}", 976, 1080, 56, "3", -1, 2, 30, 129},                    // 30.5 -> 30
      {"{}", 200, 100, 8, "0.28", -1, 2, 16, 12},
      {R"({"posY": 10})", 1920, 1080, 56, "3", -1, 8, 60, 108},
      {R"({"posY": 49.9})", 1920, 1080, 56, "3", -1, 8, 60, 538},
      {R"({"posY": 50})", 1920, 1080, 56, "3", -1, 2, 60, 540},
      {R"({"posY": -5})", 1920, 1080, 56, "3", -1, 8, 60, 0},
      {R"({"posY": 130})", 1920, 1080, 56, "3", -1, 2, 60, 0},
      {R"({"posY": "25"})", 1920, 1080, 56, "3", -1, 8, 60, 270},
      {R"({"fontSize": 0, "outlineWidth": 0, "bold": false})", 1920, 1080, 56, "0", 0, 2, 60, 129},
      {R"({"fontSize": null, "bold": null})", 1920, 1080, 56, "3", 0, 2, 60, 129},
      {R"({"fontSize": "40", "bold": "no"})", 1920, 1080, 40, "3", -1, 2, 60, 129},
      {R"({"fontSize": 40.9, "outlineWidth": "2.5"})", 1920, 1080, 40, "2.5", -1, 2, 60, 129},
      {R"({"fontSize": -30})", 1920, 1080, 8, "3", -1, 2, 60, 129},
  };
  for (const Case& c : cases) {
    const ResolvedStyle s = resolve_style(decode_subtitle_style(tvl::pyjson::loads(c.style)), c.w, c.h);
    SCOPED_TRACE(std::string(c.style) + " on " + std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(s.outline, c.outline);
    EXPECT_EQ(s.bold, c.bold);
    EXPECT_EQ(s.alignment, c.alignment);
    EXPECT_EQ(s.margin_lr, c.margin_lr);
    EXPECT_EQ(s.margin_v, c.margin_v);
  }
}

TEST(SubtitleDocument, FontNames) {
  struct Case {
    const char* style;
    const char* font;
  };
  // The replacement of "Microsoft YaHei" is case-sensitive: the lower-case spelling passes
  // through. Commas, CR and LF each become one space, which is why "\r\n" leaves two spaces in the
  // last case.
  const Case cases[] = {
      {R"({"fontFamily": "Microsoft YaHei"})", "PingFang SC"},
      {R"({"fontFamily": "microsoft yahei"})", "microsoft yahei"},
      {R"({"fontFamily": ""})", "PingFang SC"},
      {R"({"fontFamily": null})", "PingFang SC"},
      {R"({"fontFamily": "Noto Sans CJK SC"})", "Noto Sans CJK SC"},
      // A name cannot add fields or lines to the document.
      {R"({"fontFamily": "Arial,99,&H00000000"})", "Arial 99 &H00000000"},
      {R"({"fontFamily": "Arial\n[Events]\r\nDialogue: x"})", "Arial [Events]  Dialogue: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_style(decode_subtitle_style(tvl::pyjson::loads(c.style)), 1920, 1080).font, c.font) << c.style;
  }
  // The same rule seen in the full document: with the line break gone from the name, the count
  // stays at the 13 lines of a document without events.
  const std::string doc = ass_document_text({}, decode_subtitle_style(tvl::pyjson::loads(R"({"fontFamily": "A\nB,C"})")));
  EXPECT_EQ(lines_of(doc).size(), 13u);
}

TEST(SubtitleDocument, Colours) {
  struct Case {
    Json value;
    const char* fallback;
    const char* want;
  };
  // ASS stores colours as blue, green, red, so "#ff8800" is turned round to 0088FF behind a 00
  // alpha byte. All leading # signs are dropped, and a value that is then not six characters long
  // gives the fallback. The number 123456 is first turned into text and then treated like the
  // string.
  const Case cases[] = {
      {"#ff8800", "FFFFFF", "&H000088FF"},
      {"##123456", "FFFFFF", "&H00563412"},
      {"abc", "FFFFFF", "&H00FFFFFF"},
      {"#12345", "000000", "&H00000000"},
      {"GGGGGG", "FFFFFF", "&H00GGGGGG"},
      {nullptr, "000000", "&H00000000"},
      {"", "FFFFFF", "&H00FFFFFF"},
      {123456, "FFFFFF", "&H00563412"},
      {"12,456", "FFFFFF", "&H00FFFFFF"},  // a comma would shift the style's fields
      {"12\n456", "000000", "&H00000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_to_ass_color(style_text(c.value), c.fallback), c.want) << c.value.dump();
}

TEST(SubtitleDocument, Escaping) {
  // Backslash and braces would start ASS commands, so they become their full-width forms. CR turns
  // into a space and LF into \N, so "\r\n" gives " \N". The expected literals are split because a
  // following b, c, d or a would otherwise be read as part of the hex escape.
  EXPECT_EQ(ass_escape("a\\b{c}d\r\ne"), "a\xEF\xBC\xBC" "b\xEF\xBD\x9B" "c\xEF\xBD\x9D" "d \\Ne");
  EXPECT_EQ(ass_escape("{\\an8}x"), "\xEF\xBD\x9B\xEF\xBC\xBC" "an8\xEF\xBD\x9Dx");
  // A tab is kept, unlike CR and LF.
  EXPECT_EQ(ass_escape("tab\there"), "tab\there");
  // The ass filter reads the document as C text: a NUL would end it there.
  EXPECT_EQ(ass_escape(std::string("a\0b\0", 4)), "ab");
}

TEST(SubtitleDocument, Times) {
  struct Case {
    double sec;
    const char* text;
  };
  // Seconds are rounded to hundredths after hours and minutes have been split off, with no carry,
  // so 59.996 is written as 60.00 seconds in minute 0. An exact half goes to even: 0.125 gives
  // .12, while 0.135 is stored slightly above the half and gives .14. Negative times and NaN
  // become zero; infinity throws.
  const Case cases[] = {
      {0, "0:00:00.00"},        {-2, "0:00:00.00"},     {3725.5, "1:02:05.50"},
      {36000, "10:00:00.00"},   {0.125, "0:00:00.12"},  {0.135, "0:00:00.14"},
      {59.996, "0:00:60.00"},   {119.999, "0:01:60.00"}, {std::nan(""), "0:00:00.00"},
      {3599.9999999999995, "0:59:60.00"}, {1.5, "0:00:01.50"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt_ass_time(c.sec), c.text) << c.sec;
  EXPECT_THROW(fmt_ass_time(std::numeric_limits<double>::infinity()), tvl::ValueError);
}

TEST(SubtitleDocument, EventsKeptDroppedAndOrdered) {
  // Events without visible text are dropped, where a no-break space and an ideographic space also
  // count as blank, and so are events whose end is not after their start. The rest keep their
  // input order, so the one at 5 s stays ahead of the one at 2 s.
  const std::vector<SubtitleEvent> events = {
      {5, 6, "later"},      {1, 2, ""},           {1, 2, std::nullopt}, {1, 2, " \t\xC2\xA0\xE3\x80\x80 "},
      {3, 3, "same time"},  {4, 3, "backwards"},  {2, 3, "  earlier  "},
  };
  const std::vector<std::string> lines = lines_of(ass_document_text(events, decode_subtitle_style(nullptr)));
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[13], "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,later");
  EXPECT_EQ(lines[14], "Dialogue: 0,0:00:02.00,0:00:03.00,Default,,0,0,0,,earlier");
}

TEST(SubtitleDocument, NulsInTextsLeaveNoNulAndKeepEveryLaterEvent) {
  // The lengths are passed explicitly because a plain literal would stop at the first NUL. The
  // text that is one NUL has nothing left after escaping, so its event gets no line, and "after"
  // takes index 14.
  const std::vector<SubtitleEvent> events = {
      {0, 1, std::string("be\0fore", 7)}, {1, 2, std::string("\0", 1)}, {2, 3, "after"}};
  const std::string doc = ass_document_text(events, decode_subtitle_style(nullptr));
  EXPECT_EQ(doc.find('\0'), std::string::npos);
  const std::vector<std::string> lines = lines_of(doc);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[13], "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,before");
  EXPECT_EQ(lines[14], "Dialogue: 0,0:00:02.00,0:00:03.00,Default,,0,0,0,,after");
}

TEST(SubtitleDocument, LongTextIsWrappedWithTheStyleSize) {
  // 1080 x 1920: size 100, margin 34, 9.72 units per line -> 9 CJK characters.
  std::string text;
  for (int i = 0; i < 20; ++i) text += "\xE5\xAD\x97";  // 字
  const std::vector<std::string> lines = lines_of(ass_document_text({{0, 1, text}}, decode_subtitle_style(nullptr), 1080, 1920));
  const std::string nine = [] {
    std::string s;
    for (int i = 0; i < 9; ++i) s += "\xE5\xAD\x97";
    return s;
  }();
  // The 20 characters split into 9 + 9 + 2. The breaks are written as \N inside a single Dialogue
  // line, so the last line holds the whole event.
  EXPECT_EQ(lines.back(), "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,," + nine + "\\N" + nine + "\\N" +
                              "\xE5\xAD\x97\xE5\xAD\x97");
}

TEST(SubtitleDocument, BadStyleValuesFailBeforeTheFileIsTouched) {
  // NaN, Infinity and 1e300 get through the JSON reader and are refused by the style checks. A
  // null is an error for outlineWidth and posY, although it selects the default for fontSize.
  const char* bad[] = {
      R"({"fontSize": "12px"})", R"({"fontSize": 1e300})",    R"({"fontSize": NaN})",
      R"({"fontSize": 20000})",  R"({"outlineWidth": null})", R"({"outlineWidth": "thick"})",
      R"({"outlineWidth": Infinity})", R"({"posY": null})",   R"({"posY": NaN})",
  };
  tvl::test::TempDir dir;
  const std::string path = dir.file("subs.ass");
  // The old content serves as a marker: it survives each failed call because the style is resolved
  // before anything is written.
  tvl::fs::write_file_atomic(path, "old");
  for (const char* style : bad) {
    EXPECT_THROW(build_ass_file({{0, 1, "x"}}, decode_subtitle_style(tvl::pyjson::loads(style)), path), tvl::ValueError) << style;
    EXPECT_EQ(tvl::fs::read_file(path), "old") << style;
  }
}

// A style decodes without failing; the document build then meets the first
// bad value in the order fontSize, outlineWidth, posY, whatever else is bad.
TEST(SubtitleDocument, StyleErrorsComeInTheOrderTheStyleIsRead) {
  struct Case {
    const char* style;
    const char* error;
  };
  // Key order in the JSON does not matter: in the second case outlineWidth is reported although
  // posY comes first. A bad colour or font family raises nothing. In the last case the empty list
  // selects the default size, false counts as 0 and "10" is a valid number, so no error comes.
  const Case cases[] = {
      {R"({"fontSize": "big", "outlineWidth": "x", "posY": "y"})", "invalid literal for int() with base 10: 'big'"},
      {R"({"posY": "y", "outlineWidth": "x", "fontSize": 40})", "could not convert string to float: 'x'"},
      {R"({"posY": NaN, "outlineWidth": Infinity})",
       "subtitle style outlineWidth must be a finite number within -10000 .. 10000, got inf"},
      {R"({"posY": NaN, "color": "#12", "fontFamily": [1]})", "subtitle style posY must be a finite number, got nan"},
      {R"({"fontSize": 1e9, "posY": null})",
       "subtitle style fontSize must be a finite number within -10000 .. 10000, got 1000000000.0"},
      {R"({"fontSize": 20000, "posY": null})", "subtitle style fontSize must be within -10000 .. 10000, got 20000"},
      {R"({"fontSize": 0, "outlineWidth": null})",
       "float() argument must be a string or a real number, not 'NoneType'"},
      {R"({"fontSize": [], "outlineWidth": false, "posY": "10"})", "<no error>"},
  };
  for (const Case& c : cases) {
    // Declared outside the macro so that the decoded style outlives the EXPECT_NO_THROW statement.
    SubtitleStyle style;
    EXPECT_NO_THROW(style = decode_subtitle_style(tvl::pyjson::loads(c.style))) << c.style;
    EXPECT_EQ(tvl::test::error_of([&] { resolve_style(style, 1920, 1080); }), c.error) << c.style;
    EXPECT_EQ(tvl::test::error_of([&] { ass_document_text({{0, 1, "x"}}, style); }), c.error) << c.style;
  }
}

TEST(SubtitleDocument, StyleDecodeReadsWhatTheDocumentUses) {
  // A JSON value that is not an object decodes like an empty style; the object inside the array is
  // not looked at.
  const SubtitleStyle none = decode_subtitle_style(tvl::pyjson::loads(R"([{"enabled": true}])"));
  EXPECT_FALSE(none.enabled);
  EXPECT_FALSE(none.font_family);
  // Flags follow Python truthiness, so 1 is true while 0 and an empty list are false. A number as
  // font family becomes its text, and an empty colour becomes nullopt, which lets the fallback
  // colour apply later.
  const SubtitleStyle style = decode_subtitle_style(
      tvl::pyjson::loads(R"({"enabled": 1, "fontFamily": 5, "color": "", "outlineColor": "#abcdef", "bold": 0})"));
  EXPECT_TRUE(style.enabled);
  EXPECT_EQ(style.font_family, "5");
  EXPECT_EQ(style.color, std::nullopt);
  EXPECT_EQ(style.outline_color, "#abcdef");
  EXPECT_FALSE(style.bold);
  EXPECT_EQ(style.outline_width.get(), 3.0);
  EXPECT_EQ(style.pos_y.get(), 88.0);
  EXPECT_FALSE(decode_subtitle_style(tvl::pyjson::loads(R"({"enabled": []})")).enabled);
}

TEST(SubtitleDocument, WritesTheDocument) {
  tvl::test::TempDir dir;
  const std::string path = dir.file("subs.ass");
  EXPECT_EQ(build_ass_file({{0, 1, "x"}}, decode_subtitle_style(nullptr), path, 640, 360), path);
  EXPECT_EQ(tvl::fs::read_file(path), ass_document_text({{0, 1, "x"}}, decode_subtitle_style(nullptr), 640, 360));
  const std::vector<std::string> none = lines_of(ass_document_text({}, decode_subtitle_style(nullptr)));
  EXPECT_EQ(none.size(), 13u);
  // The parent folder is not created for the caller; a missing one surfaces as a system error.
  EXPECT_THROW(build_ass_file({}, decode_subtitle_style(nullptr), dir.file("missing/subs.ass")), std::system_error);
}

}  // namespace
