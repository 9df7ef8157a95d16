#include "subtitles/line_wrap.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tvl::subtitles;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SubtitleWrap, CharacterWidths) {
  EXPECT_EQ(char_units(U'\u2E7F'), 0.55);
  EXPECT_EQ(char_units(U'\u2E80'), 1.0);
  EXPECT_EQ(char_units(U'a'), 0.55);
  EXPECT_EQ(char_units(U'\u00E9'), 0.55);
  EXPECT_EQ(char_units(U'\uFF3C'), 1.0);
  EXPECT_EQ(char_units(U'\U0001F600'), 1.0);
}

TEST(SubtitleWrap, BreakMarks) {
  EXPECT_EQ(WRAP_BREAK_AFTER, "\uFF0C\u3002\uFF01\uFF1F\uFF1B\u3001\uFF1A,.!?;: ");
}

TEST(SubtitleWrap, LineFilling) {
  struct Case {
    std::string text;
    double units;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"你好，世界。今天天气很好", 5, {"你好，世", "界。今天", "天气很好"}},
      {"The quick brown fox jumps over the lazy dog and keeps running far away",
       17,
       {"The quick brown fox jumps", "over the lazy dog and keeps", "running far away"}},
      {"Hello, world. This is a test of the wrapping code here",
       10,
       {"Hello, world.", "This is a test of", "the wrapping code", "here"}},
      {"abcdefghijklmnopqrstuvwxyz", 5, {"abcdefghij", "klmnopqrst", "uvwxyz"}},
      {"  abcdefghijklmnopqrstuvwxyz", 5, {"  abcdefgh", "ijklmnopqr", "stuvwxyz"}},
      {"abc", 1, {"abc"}},
      {"abcd", 1, {"abcd"}},
      {"    ", 2, {""}},
      {"  short  ", 40, {"short"}},
      {"", 5, {}},
      {repeat("a", 70), 31.742857142857144, {repeat("a", 58), repeat("a", 12)}},
      {repeat("字", 40), 31.742857142857144, {repeat("字", 31), repeat("字", 9)}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_line(c.text, c.units), c.lines) << c.text;
}

TEST(SubtitleWrap, EventText) {
  struct Case {
    std::string text;
    double w, margin, size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {repeat("字", 40), 1920, 60, 56, repeat("字", 31) + "\\N" + repeat("字", 9)},
      {repeat("a", 70), 1920, 60, 56, repeat("a", 58) + "\\N" + repeat("a", 12)},
      {repeat("字", 10), 1080, 34, 100, repeat("字", 9) + "\\N字"},
      {"line one\\N\\N  line two ", 1920, 60, 56, "line one\\Nline two"},
      {"\\N\\N", 1920, 60, 56, ""},
      // A canvas too narrow for its margins still gets two font sizes of
      // width; a line is never broken before its fourth character.
      {repeat("字", 5), 100, 60, 10, repeat("字", 4) + "\\N字"},
      {repeat("字", 6), 100, 60, 10, repeat("字", 4) + "\\N字字"},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_event_text(c.text, c.w, c.margin, c.size), c.want) << c.text;
}

}  // namespace
