#pragma once
// Text primitives of the re-segmentation of recognised utterances: the ASCII
// word class, the greedy alignment of an utterance text with its timed words,
// clause splitting at sentence and clause marks, and the safe-cut rule that
// keeps Latin words, numbers and space-joined Latin phrases whole.
//
// Texts are sequences of code points; every position and length counts code
// points. All functions are pure and may run on any thread; none throws.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::asr {

// Sentence-end marks and clause-end marks (the ASCII full stop is neither).
inline constexpr std::u32string_view RESEG_SENT_END = U"。！？；!?;";
inline constexpr std::u32string_view RESEG_CLAUSE_END = U"，、,：:";
inline constexpr std::size_t RESEG_MAX_CHARS = 36;
inline constexpr std::size_t RESEG_PACK_CHARS = 26;

inline bool is_sentence_end(char32_t c) {
  switch (c) {
    case U'。': case U'！': case U'？': case U'；': case U'!': case U'?': case U';':
      return true;
    default:
      return false;
  }
}

inline bool is_clause_or_sentence_end(char32_t c) {
  switch (c) {
    case U'，': case U'、': case U',': case U'：': case U':':
      return true;
    default:
      return is_sentence_end(c);
  }
}

// "0"-"9", "A"-"Z", "a"-"z" and nothing else.
bool _is_ascii_word_char(char32_t ch);

// Character-to-word map: one entry per character, the word index or -1 for a
// character that belongs to no word. Indices never decrease.
using CharWordMap = std::vector<int>;

// Two characters equal ignoring case: their full lower-case mappings agree.
bool equal_ignoring_case(char32_t a, char32_t b);

// Greedy left-to-right alignment of `text` with the word texts; none when
// there are no words or fewer than 60 % of them were consumed.
std::optional<CharWordMap> _map_chars_to_words(std::u32string_view text,
                                               const std::vector<std::u32string>& words);
// The same over `n_words` word texts read through `word_at(i)`.
template <typename WordAt>
std::optional<CharWordMap> map_chars_to_words_by(std::u32string_view text, std::size_t n_words, WordAt word_at);
// The same over an utterance's "words" records (a missing or null "text"
// counts as empty). Throws ValueError for a record that is not an object or
// whose "text" is neither empty nor a text.
std::optional<CharWordMap> _map_chars_to_words(std::string_view text, const Json& words);

// The word text of one word record ("" for missing, null or empty); throws
// ValueError for a record that is not an object or a text of another type.
std::u32string word_text(const Json& word);

// Clauses ending at a sentence or clause mark; a final remainder of white
// space only is dropped.
std::vector<std::u32string> _split_atoms(std::u32string_view text);
// The clauses as [begin, end) positions.
std::vector<std::pair<std::size_t, std::size_t>> split_atom_spans(std::u32string_view text);

// True when a cut of `text` at `j` would fall inside a run of ASCII word
// characters or in (or at either edge of) the U+0020 spaces between two.
bool _is_unsafe_cut(std::u32string_view text, std::ptrdiff_t j);

// The largest p with lo < p <= j at which the cut is safe, else lo; j itself
// when j <= lo.
std::ptrdiff_t _cut_left(std::u32string_view text, std::ptrdiff_t j, std::ptrdiff_t lo);

// Pieces of at most RESEG_MAX_CHARS characters (26 where a safe cut allows)
// whose concatenation is `atom`.
std::vector<std::u32string> _hard_split(std::u32string_view atom);
// The lengths of the pieces of _hard_split().
std::vector<std::size_t> hard_split_lengths(std::u32string_view atom);

template <typename WordAt>
std::optional<CharWordMap> map_chars_to_words_by(std::u32string_view text, std::size_t n_words, WordAt word_at) {
  if (n_words == 0) return std::nullopt;
  CharWordMap map(text.size(), -1);
  std::size_t w = 0;
  std::size_t c = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t ch = text[i];
    if (w >= n_words) break;
    const std::u32string* t = &word_at(w);
    if (c >= t->size()) {
      ++w;
      c = 0;
      if (w >= n_words) break;
      t = &word_at(w);
    }
    if (!t->empty() && equal_ignoring_case(ch, (*t)[c])) {
      map[i] = static_cast<int>(w);
      if (++c >= t->size()) {
        ++w;
        c = 0;
      }
    } else if (c == 0 && w + 1 < n_words) {
      const std::u32string& next = word_at(w + 1);
      if (!next.empty() && equal_ignoring_case(ch, next[0])) {
        ++w;
        map[i] = static_cast<int>(w);
        c = 1;
        if (next.size() == 1) {
          ++w;
          c = 0;
        }
      }
    }
  }
  const std::size_t consumed = w + (c > 0 ? 1 : 0);
  if (static_cast<double>(consumed) < 0.6 * static_cast<double>(n_words)) return std::nullopt;
  return map;
}

}  // namespace tvl::asr
