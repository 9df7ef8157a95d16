/*
 * Pins down the text rules beneath resegmenting: which word each character belongs to, where a
 * clause ends, and where a long clause may be cut. Cut positions, word maps and piece sizes count
 * code points, not UTF-8 bytes. The cutting tests build on each other, from judging one position,
 * to moving left to a good one, to splitting a whole clause.
 */
#include "asr/word_alignment.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace {

using namespace tvl::asr;
using tvl::Json;
using tvl::text::from_u32;
using tvl::text::to_u32;

Json words_of(const std::vector<std::string>& texts) {
  Json words = Json::array();
  for (const auto& t : texts) words.push_back({{"text", t}, {"start_time", 0}, {"end_time", 0}});
  return words;
}

TEST(AsciiWordChar, OnlyAsciiLettersAndDigits) {
  for (char32_t c : std::u32string(U"aZ7")) EXPECT_TRUE(_is_ascii_word_char(c));
  // Accented letters, Chinese characters and full-width digits do not count, although Unicode
  // calls them letters or digits.
  for (char32_t c : std::u32string(U"_-' é中７")) EXPECT_FALSE(_is_ascii_word_char(c)) << static_cast<int>(c);
}

struct MapCase {
  const char* text;
  std::vector<std::string> words;
  std::optional<std::vector<int>> expected;  // -1: none
};

TEST(MapCharsToWords, GreedyAlignmentTable) {
  // Each entry is the index of the word that covers the character, or -1 for a character no word
  // covers, such as the comma in the first case. In the third case the second word matches nothing
  // and is skipped, so the last character gets index 2, not 1. The 60 % rule gives 2 x 0.6 = 1.2
  // for two words, so one is too few, and 10 x 0.6 = 6 for ten.
  const MapCase cases[] = {
      {"你好，世界", {"你好", "世界"}, std::vector<int>{0, 0, -1, 1, 1}},
      {"Hello world", {"hello", "WORLD"}, std::vector<int>{0, 0, 0, 0, 0, -1, 1, 1, 1, 1, 1}},
      {"我们走", {"我们", "那个", "走"}, std::vector<int>{0, 0, 2}},
      {"你好", {}, std::nullopt},
      {"", {"你"}, std::nullopt},
      {"两千", {"2000"}, std::nullopt},
      // Characters after the last word stay none.
      {"好的。。", {"好的"}, std::vector<int>{0, 0, -1, -1}},
      // A missing or empty word is skipped once; punctuation inside a word is passed over.
      {"ab", {"", "ab"}, std::vector<int>{1, 1}},
      {"a-b", {"ab"}, std::vector<int>{0, -1, 0}},
      // Full lower-case mapping: Greek capital sigma matches small sigma.
      {"ΣΑ", {"σα"}, std::vector<int>{0, 0}},
      // 60 % rule: 1 word must be begun; 2 words: the second must be begun.
      {"x", {"a"}, std::nullopt},
      {"a", {"a", "b"}, std::nullopt},
      {"ab", {"a", "bc"}, std::vector<int>{0, 1}},
      // 5 words: three consumed needed (3.0).
      {"abc", {"a", "b", "c", "d", "e"}, std::vector<int>{0, 1, 2}},
      {"ab", {"a", "b", "c", "d", "e"}, std::nullopt},
      // 10 words: the sixth must be begun.
      {"abcdef", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, std::vector<int>{0, 1, 2, 3, 4, 5}},
      {"abcde", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, std::nullopt},
      // Words skipped by the look-ahead count as consumed.
      {"ac", {"a", "b", "c"}, std::vector<int>{0, 2}},
  };
  for (const auto& c : cases) {
    auto got = _map_chars_to_words(std::string(c.text), words_of(c.words));
    // No map at all is a different result from a map full of -1, so the two are checked apart.
    if (!c.expected) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.expected) << c.text;
    }
  }
}

TEST(MapCharsToWords, MissingOrNullWordTextCountsAsEmpty) {
  // The skipped words still count in the numbering, so the result 2 points at the right entry of
  // the original array.
  Json words = Json::array({Json{{"start_time", 0}}, Json{{"text", nullptr}}, Json{{"text", "ab"}}});
  auto got = _map_chars_to_words(std::string("ab"), words);
  ASSERT_TRUE(got.has_value());
  // The first empty word is skipped at step 3; the second by the look-ahead.
  EXPECT_EQ(*got, (std::vector<int>{2, 2}));
}

std::vector<std::string> utf8_list(const std::vector<std::u32string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(from_u32(s));
  return out;
}

TEST(SplitAtoms, ClausesEndAtMarks) {
  struct Case {
    const char* text;
    std::vector<std::string> atoms;
  };
  // A mark stays with the clause it ends, and a second mark in a row becomes a clause of its own.
  // Leading blanks are kept (" there. OK"), but a remainder of blanks alone is dropped. The ASCII
  // full stop does not end a clause, while the ASCII comma and semicolon do.
  const Case cases[] = {
      {"", {}},
      {"好的。 ", {"好的。"}},
      {"好的？！", {"好的？", "！"}},
      {"Hi, there. OK", {"Hi,", " there. OK"}},
      {"甲，乙、丙：丁;戊", {"甲，", "乙、", "丙：", "丁;", "戊"}},
      {"  ", {}},
      {"。 \u3000", {"。"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_list(_split_atoms(to_u32(c.text))), c.atoms) << c.text;
}

TEST(UnsafeCut, LatinWordsAndSpaceJoinedPhrasesStayWhole) {
  struct Case {
    const char* text;
    std::ptrdiff_t j;
    bool unsafe;
  };
  // Position j means a cut before character j. In "Hugging Face" both 7 and 8 are unsafe, because
  // the space has Latin text on either side; after a Chinese character the same space may be cut.
  // Positions at or beyond either end are never unsafe.
  const Case cases[] = {
      {"ModelScope", 5, true},   {"Hugging Face", 7, true},  {"Hugging Face", 8, true},
      {"模型 ModelScope", 2, false}, {"模型 ModelScope", 3, false}, {"3.5", 1, false},
      {"3.5", 2, false},         {"2024年", 2, true},        {"2024年", 4, false},
      {"ModelScope", 0, false},  {"ModelScope", 10, false}, {"ab", -1, false},
      {"ab", 5, false},
      // Only U+0020 joins: a tab or an ideographic space does not.
      {"a\tb", 1, false},        {"a\u3000b", 2, false},     {"a  b", 2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_unsafe_cut(to_u32(c.text), c.j), c.unsafe) << c.text << " @" << c.j;
}

TEST(CutLeft, MovesToSafePositionOrStopsAtLowerBound) {
  // The lower bound wins over safety: 5, 4 and 3 are all unsafe here, and the search stops at 2,
  // which still lies inside "abc".
  EXPECT_EQ(_cut_left(to_u32("abc def"), 5, 2), 2);
  EXPECT_EQ(_cut_left(to_u32("中文abc"), 4, 0), 2);
  EXPECT_EQ(_cut_left(to_u32("中文abc"), 1, 3), 1);  // j <= lo: unchanged
  EXPECT_EQ(_cut_left(to_u32("中文中文"), 3, 0), 3);
}

std::vector<std::size_t> piece_sizes(const std::u32string& atom) {
  std::vector<std::size_t> sizes;
  std::u32string joined;
  for (const auto& p : _hard_split(atom)) {
    sizes.push_back(p.size());
    joined += p;
  }
  // Checked for each input, so a split that drops or repeats a character fails even when the sizes
  // look right.
  EXPECT_EQ(joined, atom);
  return sizes;
}

TEST(HardSplit, PiecesAtSafePositions) {
  const std::u32string zh = U"中";
  auto rep = [](const std::u32string& s, int n) {
    std::u32string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  using Sizes = std::vector<std::size_t>;
  // Up to 36 characters stay whole; beyond that a piece of 26 is cut off and the rest is looked at
  // again, so 62 gives 26 + 36. A cut at 26 inside "ModelScope" moves left to 20, where the word
  // begins. With no safe position at all, the cut falls before the last character (39 + 1).
  EXPECT_EQ(piece_sizes(U""), Sizes{});
  EXPECT_EQ(piece_sizes(rep(zh, 36)), Sizes{36});
  EXPECT_EQ(piece_sizes(rep(zh, 37)), (Sizes{26, 11}));
  EXPECT_EQ(piece_sizes(rep(zh, 62)), (Sizes{26, 36}));
  EXPECT_EQ(piece_sizes(rep(zh, 63)), (Sizes{26, 26, 11}));
  EXPECT_EQ(piece_sizes(rep(zh, 20) + U"ModelScope" + rep(zh, 10)), (Sizes{20, 20}));
  EXPECT_EQ(piece_sizes(rep(U"a", 40)), (Sizes{39, 1}));
  EXPECT_EQ(piece_sizes(U"alpha beta gamma delta epsilon zeta eta theta"), (Sizes{44, 1}));
  // A safe cut only at 8 is not taken: the leftmost safe cut from 26 on is.
  EXPECT_EQ(piece_sizes(rep(U"a", 7) + zh + rep(U"b", 20) + zh + rep(U"c", 11)), (Sizes{28, 12}));
}

}  // namespace
