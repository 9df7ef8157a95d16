/*
 * Runs the text helpers over tables of inputs and expected bytes, from UTF-8 decoding and slicing
 * through whitespace, case mapping and normalization to line handling and repr. Most tests walk
 * one table and print the failing row's text. The helpers deliberately disagree on some
 * characters, such as which separators end a line and how undecodable bytes appear, so a row for
 * one says nothing about another. The tables are constant and the tests share no mutable state, so
 * they can run in any order.
 */
#include "platform/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tvl::text;

// Expected values below were produced by Python 3 (bytes.decode("utf-8",
// "replace"), str slicing, strip, split, lower/upper/casefold, NFKC,
// splitlines).

struct DecodeCase {
  const char* bytes;
  // The byte count is given explicitly, so the view over the input does not depend on finding a
  // terminator.
  std::size_t size;
  const char* sanitized;
  // Counted after replacement, so each U+FFFD standing in for bad bytes counts as one code point.
  std::size_t code_points;
  // Differs from the code point count only above U+FFFF: the four-byte U+1F600 is one code point
  // but two UTF-16 units.
  std::size_t utf16_units;
  // Cannot be derived from the sanitized text: a genuine U+FFFD in the input is valid, yet looks
  // the same as a replacement.
  bool valid;
};
// A truncated but so far correct sequence gives one U+FFFD (F0 9F 98), while bytes that can never
// start or continue a sequence give one each (ED A0 80 gives three). The literals are broken after
// each escape because a hex escape takes in every hex digit that follows it.
const DecodeCase kDecodeCases[] = {
    {"abc", 3, "abc", 3, 3, true},
    {"\xe4""\xb8""", 2, "\xef""\xbf""\xbd""", 1, 1, false},
    {"\xe4""\xb8""\xad""", 3, "\xe4""\xb8""\xad""", 1, 1, true},
    {"\xff""\xfe""", 2, "\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 2, 2, false},
    {"\xc0""\x80""", 2, "\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 2, 2, false},
    {"\xed""\xa0""\x80""", 3, "\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 3, 3, false},
    {"\xf0""\x9f""\x98""", 3, "\xef""\xbf""\xbd""", 1, 1, false},
    {"\xf0""\x9f""\x98""\x80""", 4, "\xf0""\x9f""\x98""\x80""", 1, 2, true},
    {"\xf4""\x90""\x80""\x80""", 4, "\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 4, 4, false},
    {"a\x80""b", 3, "a\xef""\xbf""\xbd""b", 3, 3, false},
    {"\xe0""\x80""\xaf""", 3, "\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 3, 3, false},
    {"\xf8""\x88""\x80""\x80""\x80""", 5, "\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 5, 5, false},
    {"\xc3""", 1, "\xef""\xbf""\xbd""", 1, 1, false},
    {"\xef""\xbf""\xbd""", 3, "\xef""\xbf""\xbd""", 1, 1, true},
    {"\xe2""\x82""\xac""\xe2""\x82""", 5, "\xe2""\x82""\xac""\xef""\xbf""\xbd""", 2, 2, false},
};

TEST(Utf8, InvalidSequencesBecomeReplacementLikePython) {
  for (const auto& c : kDecodeCases) {
    std::string_view in(c.bytes, c.size);
    EXPECT_EQ(sanitize_utf8(in), c.sanitized) << c.sanitized;
    // The round trip through UTF-32 must replace bad bytes exactly as sanitizing does, so the two
    // decoding paths cannot drift apart.
    EXPECT_EQ(from_u32(to_u32(in)), c.sanitized);
    EXPECT_EQ(utf8_length(in), c.code_points) << c.sanitized;
    EXPECT_EQ(utf16_length(in), c.utf16_units) << c.sanitized;
    EXPECT_EQ(is_valid_utf8(in), c.valid) << c.sanitized;
  }
}

// A UTF-32 string can hold values that no UTF-8 text may contain. Encoding replaces a surrogate
// and a value past U+10FFFF with U+FFFD and keeps the good character between them.
TEST(Utf8, SurrogatesAndOutOfRangeAreNotEncoded) {
  EXPECT_EQ(from_u32(std::u32string{0xD800, U'a', 0x110000}), "\xef\xbf\xbd" "a" "\xef\xbf\xbd");
}

struct SliceCase {
  // Code point positions, not bytes. A negative one counts from the end, and positions out of
  // range are clamped instead of failing.
  std::ptrdiff_t start, stop;
  const char* expected;
};
const SliceCase kSliceCases[] = {
    {0, 5, "a\xc3""\xa9""\xe4""\xb8""\xad""\xf0""\x9f""\x98""\x80""z"},
    {1, 3, "\xc3""\xa9""\xe4""\xb8""\xad"""},
    {-2, 100, "\xf0""\x9f""\x98""\x80""z"},
    {-100, 2, "a\xc3""\xa9"""},
    {3, 1, ""},
    {0, -1, "a\xc3""\xa9""\xe4""\xb8""\xad""\xf0""\x9f""\x98""\x80"""},
    {-1, -2, ""},
    {2, 2, ""},
    {4, 5, "z"},
    {-5, -3, "a\xc3""\xa9"""},
};

TEST(Utf8, SliceLikePython) {
  // Five code points in eleven bytes, with widths 1, 2, 3, 4 and 1, so a slice made by bytes would
  // show. For {-2, 100} the start becomes 5 - 2 = 3 and the stop 5, which leaves the four-byte
  // character and "z". For {-1, -2} the start 4 lies past the stop 3, so the result is empty.
  const std::string s = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z";
  for (const auto& c : kSliceCases)
    EXPECT_EQ(utf8_slice(s, c.start, c.stop), c.expected) << c.start << ":" << c.stop;
}

TEST(Whitespace, IsSpaceSetIsPythons) {
  // Must stay in ascending order without duplicates, because the loop below compares it through a
  // single forward cursor. U+200B and U+FEFF are absent: neither counts as a space, and the strip
  // rows rely on that.
  const std::vector<char32_t> space = {0x9, 0xa, 0xb, 0xc, 0xd, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x85, 0xa0,
                                       0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                       0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  std::size_t next = 0;
  // Every code point is tried, so a character wrongly added to the set fails as surely as a
  // missing one. The assertion is fatal, which stops at the first mismatch instead of reporting up
  // to a million.
  for (char32_t c = 0; c < 0x110000; ++c) {
    const bool expected = next < space.size() && space[next] == c;
    if (expected) ++next;
    ASSERT_EQ(py_isspace(c), expected) << std::hex << static_cast<unsigned>(c);
  }
}

struct StripCase {
  const char* text;
  const char* both;
  const char* left;
  const char* right;
};
// Interior whitespace is untouched, and text made only of spaces becomes empty. The encoded
// surrogate ED A0 80 survives stripping here, although sanitizing turns the same bytes into three
// U+FFFD.
const StripCase kStripCases[] = {
    {" \x09""\x0a"" a b \x0d""\x0b""\x0c""", "a b", "a b \x0d""\x0b""\x0c""", " \x09""\x0a"" a b"},
    {"\x1c""\x1d""\x1e""\x1f""x\xc2""\x85""\xc2""\xa0""", "x", "x\xc2""\x85""\xc2""\xa0""", "\x1c""\x1d""\x1e""\x1f""x"},
    {"\xe1""\x9a""\x80""\xe2""\x80""\x80""\xe2""\x80""\x8a""\xe2""\x80""\xa8""\xe2""\x80""\xa9""\xe2""\x80""\xaf""\xe2""\x81""\x9f""\xe3""\x80""\x80""y\xe3""\x80""\x80""", "y", "y\xe3""\x80""\x80""", "\xe1""\x9a""\x80""\xe2""\x80""\x80""\xe2""\x80""\x8a""\xe2""\x80""\xa8""\xe2""\x80""\xa9""\xe2""\x80""\xaf""\xe2""\x81""\x9f""\xe3""\x80""\x80""y"},
    {"\xe2""\x80""\x8b""z\xe2""\x80""\x8b""", "\xe2""\x80""\x8b""z\xe2""\x80""\x8b""", "\xe2""\x80""\x8b""z\xe2""\x80""\x8b""", "\xe2""\x80""\x8b""z\xe2""\x80""\x8b"""},
    {"", "", "", ""},
    {"   ", "", "", ""},
    {"\xef""\xbb""\xbf""q\xef""\xbb""\xbf""", "\xef""\xbb""\xbf""q\xef""\xbb""\xbf""", "\xef""\xbb""\xbf""q\xef""\xbb""\xbf""", "\xef""\xbb""\xbf""q\xef""\xbb""\xbf"""},
    {"mid  dle", "mid  dle", "mid  dle", "mid  dle"},
    // An unpaired surrogate in its encoded form is kept; other bad bytes read as U+FFFD.
    {" \xed\xa0\x80 ", "\xed\xa0\x80", "\xed\xa0\x80 ", " \xed\xa0\x80"},
    {" \xff ", "\xef\xbf\xbd", "\xef\xbf\xbd ", " \xef\xbf\xbd"},
};

TEST(Whitespace, StripLikePython) {
  for (const auto& c : kStripCases) {
    EXPECT_EQ(strip(c.text), c.both) << c.text;
    EXPECT_EQ(lstrip(c.text), c.left) << c.text;
    EXPECT_EQ(rstrip(c.text), c.right) << c.text;
  }
}

// The second argument is a set of code points, not a prefix: "x" and U+4E2D are removed in any
// order until another character is met. An empty set removes nothing, and text made wholly of set
// members becomes empty.
TEST(Whitespace, StripChars) {
  EXPECT_EQ(strip_chars("xx\xe4\xb8\xadyx\xe4\xb8\xadx", U"x\u4e2d"), "y");
  EXPECT_EQ(strip_chars("..a.b..", U"."), "a.b");
  EXPECT_EQ(strip_chars("abc", U""), "abc");
  EXPECT_EQ(strip_chars("aaa", U"a"), "");
}

struct SplitCase {
  const char* text;
  std::vector<std::string> parts;
};
// Runs of whitespace act as one separator and the ends yield no empty parts, so blank text gives
// an empty list. U+00A0 and 0x1C separate, while U+200B stays inside its word.
const SplitCase kSplitCases[] = {
    {"  a  b\xe3""\x80""\x80""c\x0a""", {"a", "b", "c"}},
    {"", {}},
    {"  ", {}},
    {"x", {"x"}},
    {"a\xc2""\xa0""b\x1c""c\xe2""\x80""\x8b""d", {"a", "b", "c\xe2""\x80""\x8b""d"}},
};

TEST(Whitespace, SplitLikePython) {
  for (const auto& c : kSplitCases) EXPECT_EQ(split_whitespace(c.text), c.parts) << c.text;
}

struct CaseCase {
  const char* text;
  // Lower case and case folding are separate columns because they differ: sharp s stays as it is
  // in lower case but folds to "ss", and a sigma at the end of a word lowers to its final form but
  // folds to the ordinary one.
  const char* lower;
  const char* upper;
  const char* folded;
};
const CaseCase kCaseCases[] = {
    {"Hello WORLD", "hello world", "HELLO WORLD", "hello world"},
    {"\xc4""\xb0""stanbul", "i\xcc""\x87""stanbul", "\xc4""\xb0""STANBUL", "i\xcc""\x87""stanbul"},
    {"stra\xc3""\x9f""e", "stra\xc3""\x9f""e", "STRASSE", "strasse"},
    {"\xce""\x91""\xce""\xa3"" \xce""\x9f""\xce""\x94""\xce""\x9f""\xce""\xa3"".", "\xce""\xb1""\xcf""\x82"" \xce""\xbf""\xce""\xb4""\xce""\xbf""\xcf""\x82"".", "\xce""\x91""\xce""\xa3"" \xce""\x9f""\xce""\x94""\xce""\x9f""\xce""\xa3"".", "\xce""\xb1""\xcf""\x83"" \xce""\xbf""\xce""\xb4""\xce""\xbf""\xcf""\x83""."},
    {"\xc7""\x85""", "\xc7""\x86""", "\xc7""\x84""", "\xc7""\x86"""},
    {"\xef""\xac""\x81""ne", "\xef""\xac""\x81""ne", "FINE", "fine"},
    {"\xc3""\x80""\xc3""\x89""\xc3""\x8e""", "\xc3""\xa0""\xc3""\xa9""\xc3""\xae""", "\xc3""\x80""\xc3""\x89""\xc3""\x8e""", "\xc3""\xa0""\xc3""\xa9""\xc3""\xae"""},
    {"\xc7""\x84""", "\xc7""\x86""", "\xc7""\x84""", "\xc7""\x86"""},
    {"\xc5""\x89""", "\xc5""\x89""", "\xca""\xbc""N", "\xca""\xbc""n"},
    {"\xce""\x90""", "\xce""\x90""", "\xce""\x99""\xcc""\x88""\xcc""\x81""", "\xce""\xb9""\xcc""\x88""\xcc""\x81"""},
    {"\xe1""\xba""\x9e""", "\xc3""\x9f""", "\xe1""\xba""\x9e""", "ss"},
};

TEST(CaseMapping, FullUnicodeLikePython) {
  for (const auto& c : kCaseCases) {
    EXPECT_EQ(lower(c.text), c.lower) << c.text;
    EXPECT_EQ(upper(c.text), c.upper) << c.text;
    EXPECT_EQ(casefold(c.text), c.folded) << c.text;
  }
}

// These touch only A to Z, so the bytes of a capital accented E pass through unchanged. A suffix
// longer than the text is simply no match, as with "mp4" against ".mp4".
TEST(CaseMapping, AsciiHelpers) {
  EXPECT_EQ(ascii_lower("MiXeD.MP4 \xc3\x89"), "mixed.mp4 \xc3\x89");
  EXPECT_TRUE(iequals_ascii("WAV", "wav"));
  EXPECT_FALSE(iequals_ascii("wav", "wave"));
  EXPECT_TRUE(ends_with_ci("clip.MP4", ".mp4"));
  EXPECT_FALSE(ends_with_ci("mp4", ".mp4"));
}

struct NfkcCase {
  const char* text;
  const char* expected;
};
// Compatibility forms are split and canonical pairs are joined: one ellipsis character becomes
// three dots, while half-width KA and its voicing mark become the single letter GA.
const NfkcCase kNfkcCases[] = {
    {"\xef""\xac""\x81""", "fi"},
    {"\xe2""\x91""\xa0""\xe2""\x91""\xa1""", "12"},
    {"\xef""\xbc""\xa1""\xef""\xbc""\xa2""\xef""\xbc""\xa3""\xef""\xbc""\x91""\xef""\xbc""\x92""\xef""\xbc""\x93""", "ABC123"},
    {"\xef""\xbd""\xb6""\xef""\xbe""\x9e""", "\xe3""\x82""\xac"""},
    {"e\xcc""\x81""", "\xc3""\xa9"""},
    {"\xe2""\x84""\xa6""", "\xce""\xa9"""},
    {"x\xc2""\xb2""", "x2"},
    {"\xe2""\x80""\xa6""", "..."},
    {"plain", "plain"},
};

TEST(Normalization, NfkcLikePython) {
  for (const auto& c : kNfkcCases) EXPECT_EQ(nfkc(c.text), c.expected) << c.text;
}

TEST(OneLine, LineBreaksFromOutsideBecomeSpaces) {
  // Each break character becomes its own space, so "\r\n" leaves two.
  EXPECT_EQ(one_line("a\nb\r\nc"), "a b  c");
  EXPECT_EQ(one_line("x\xc2\x85y\xe2\x80\xa8z\xe2\x80\xa9w"), "x y z w");
  // Other separators are not protocol line breaks and stay.
  EXPECT_EQ(one_line("t\tv\x0b\x0c|\xe4\xb8\xad"), "t\tv\x0b\x0c|\xe4\xb8\xad");
  // A forged protocol line stays inside the one line.
  EXPECT_EQ(one_line("oops\n{\"type\": \"result\"}"), "oops {\"type\": \"result\"}");
  // Invalid bytes never pass through (a lone 0x85 is not U+0085).
  EXPECT_EQ(one_line("a\x85" "b"), "a\xef\xbf\xbd" "b");
  // A NUL is shown, not written: "dub_0.wav\0.x" names no file of that name.
  EXPECT_EQ(one_line(std::string_view("dub_0.wav\0.x", 12)), "dub_0.wav\\x00.x");
}

struct LinesCase {
  const char* text;
  std::vector<std::string> lines;
};
// A final line break adds no empty last line, but breaks in a row do give empty lines; "\r\n"
// counts as one break. More characters end a line here than one_line replaces, 0x0B and 0x0C among
// them. 0x1F does not, although it counts as whitespace.
const LinesCase kLinesCases[] = {
    {"", {}},
    {"a", {"a"}},
    {"a\x0a""", {"a"}},
    {"a\x0a""\x0a""b", {"a", "", "b"}},
    {"\x0a""", {""}},
    {"a\x0d""\x0a""b\x0d""c", {"a", "b", "c"}},
    {"a\x0d""\x0d""b", {"a", "", "b"}},
    {"x\x0b""y\x0c""z\x1c""w\x1d""v\x1e""u\xc2""\x85""t\xe2""\x80""\xa8""s\xe2""\x80""\xa9""r", {"x", "y", "z", "w", "v", "u", "t", "s", "r"}},
    {"x\x1f""y", {"x\x1f""y"}},
    {"end\x0d""\x0a""", {"end"}},
    {"\x0d""\x0a""\x0d""\x0a""", {"", ""}},
    {"tab\x09""here", {"tab\x09""here"}},
};

TEST(Lines, SplitlinesLikePython) {
  for (const auto& c : kLinesCases) EXPECT_EQ(splitlines(c.text), c.lines) << c.text;
}

struct LastLinesCase {
  const char* text;
  std::size_t n;
  const char* expected;
};
// The kept lines are joined with "\n", whatever ended them before. "a\r\nb\n\n" has the lines "a",
// "b" and an empty one, so its last two give "b\n". A count of zero returns the whole text, not an
// empty one.
const LastLinesCase kLastLinesCases[] = {
    {"a\x0a""b\x0a""c\x0a""", 2, "b\x0a""c"},
    {"a\x0a""b\x0a""c", 1, "c"},
    {"a\x0a""b", 5, "a\x0a""b"},
    {"a\x0d""\x0a""b\x0a""\x0a""", 2, "b\x0a"""},
    {"", 3, ""},
    {"one\x0a""two", 0, "one\x0a""two"},
    {"x\xe2""\x80""\xa8""y", 1, "y"},
};

TEST(Lines, LastLinesLikePython) {
  for (const auto& c : kLastLinesCases) EXPECT_EQ(last_lines(c.text, c.n), c.expected) << c.text << " n=" << c.n;
}

// A failed tool's last lines keep the line that names the OS error.
const LastLinesCase kOsErrorTailCases[] = {
    {"open\nwrite: No space left on device\nstat 1\nstat 2\nstat 3", 2, "write: No space left on device\nstat 3"},
    {"a: Permission denied\nb: No space left on device\nx\ny", 1, "b: No space left on device"},
    {"a\nError: Permission denied\nb", 2, "Error: Permission denied\nb"},     // already among them
    {"a\nb\nc\nd", 2, "c\nd"},                                                 // no OS error: plain tail
    {"x: No such file or directory\ny\nz", 5, "x: No such file or directory\ny\nz"},
    {"x: Input/output error\ny\nz", 0, "x: Input/output error\ny\nz"},
};

// The error line takes one of the n places instead of being added to them: with n = 2 the result
// is that line and "stat 3", and "stat 2" gives way. With several error lines before the tail, the
// last one is chosen, and with n = 1 nothing else remains.
TEST(Lines, LastLinesKeepTheOsError) {
  for (const auto& c : kOsErrorTailCases) {
    EXPECT_EQ(last_lines_keeping_os_error(c.text, c.n), c.expected) << c.text << " n=" << c.n;
  }
}


// repr() decodes as Python decodes file names (surrogateescape) and escapes
// what is not printable, as Python does.
TEST(TextRepr, NonPrintableAndUndecodableCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xff", "'\\udcff'"},
      {"a\xe9z", "'a\\udce9z'"},
      {"\xc2\x85", "'\\x85'"},
      {"\xe2\x80\x8b", "'\\u200b'"},
      {"\xe2\x80\xa8", "'\\u2028'"},
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
      {"\xc3\xa9t\xc3\xa9", "'\xc3\xa9t\xc3\xa9'"},
      {"\x7f", "'\\x7f'"},
  };
  for (const Case& c : cases) EXPECT_EQ(tvl::text::py_repr(c.in), c.out) << c.in;
}

}  // namespace
