/*
 * Matches recognised text to its timed words and finds where text may be divided. The alignment
 * overloads only prepare the word texts and pass them to the shared template in the header.
 * Splitting works on positions and lengths, with the string-returning functions as thin wrappers.
 * Hard splitting steps back from a preferred length through _cut_left, which asks _is_unsafe_cut
 * about each candidate. The only state kept between calls is a per-thread table of lower-case
 * forms.
 */
#include "asr/word_alignment.hpp"

#include <unordered_map>

#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace tvl::asr {

bool _is_ascii_word_char(char32_t ch) {
  return (ch >= U'0' && ch <= U'9') || (ch >= U'A' && ch <= U'Z') || (ch >= U'a' && ch <= U'z');
}

namespace {

char32_t ascii_lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

// The full lower-case mapping of one character, remembered per thread (the
// alignment compares the same few characters many times).
const std::string& lower_of(char32_t c) {
  // Values are strings because one character can lower-case to several. References into an
  // unordered_map survive later insertions, which lets equal_ignoring_case hold two results at
  // once.
  thread_local std::unordered_map<char32_t, std::string> memo;
  auto it = memo.find(c);
  if (it == memo.end()) {
    std::string one;
    text::append_utf8(one, c);
    it = memo.emplace(c, text::lower(one)).first;
  }
  return it->second;
}

}  // namespace

bool equal_ignoring_case(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) return ascii_lower(a) == ascii_lower(b);
  return lower_of(a) == lower_of(b);
}

std::optional<CharWordMap> _map_chars_to_words(std::u32string_view text,
                                               const std::vector<std::u32string>& words) {
  return map_chars_to_words_by(text, words.size(), [&](std::size_t i) -> const std::u32string& { return words[i]; });
}

std::u32string word_text(const Json& word) {
  if (!word.is_object()) throw ValueError("word record is not an object");
  auto it = word.find("text");
  if (it == word.end() || !pyjson::truthy(*it)) return {};
  if (!it->is_string()) throw ValueError("word text is not a text");
  return text::to_u32(it->get_ref<const std::string&>());
}

std::optional<CharWordMap> _map_chars_to_words(std::string_view text, const Json& words) {
  std::vector<std::u32string> texts;
  // Anything but an array leaves the list empty, and the alignment then returns none.
  if (words.is_array()) {
    texts.reserve(words.size());
    for (const Json& w : words) texts.push_back(word_text(w));
  }
  return _map_chars_to_words(text::to_u32(text), texts);
}

std::vector<std::pair<std::size_t, std::size_t>> split_atom_spans(std::u32string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t begin = 0;
  bool has_content = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t ch = text[i];
    // A mark is not white space, so it counts as content: "好，，走" gives the spans [0,2), [2,3) and
    // [3,4). Leading spaces stay with the clause after them.
    if (!has_content && !text::py_isspace(ch)) has_content = true;
    if (is_clause_or_sentence_end(ch)) {
      if (has_content) spans.emplace_back(begin, i + 1);
      begin = i + 1;
      has_content = false;
    }
  }
  if (has_content) spans.emplace_back(begin, text.size());
  return spans;
}

std::vector<std::u32string> _split_atoms(std::u32string_view text) {
  std::vector<std::u32string> atoms;
  for (const auto& [b, e] : split_atom_spans(text)) atoms.emplace_back(text.substr(b, e - b));
  return atoms;
}

bool _is_unsafe_cut(std::u32string_view text, std::ptrdiff_t j) {
  const auto len = static_cast<std::ptrdiff_t>(text.size());
  // A cut at either end divides nothing and is therefore allowed.
  if (j <= 0 || j >= len) return false;
  if (_is_ascii_word_char(text[j - 1]) && _is_ascii_word_char(text[j])) return true;
  // Looks past spaces on both sides of the cut. In "big cat" cuts at 3 and 4 both see "g" and "c"
  // and are unsafe, while "大 cat" may be cut at 1.
  std::ptrdiff_t k = j;
  while (k > 0 && text[k - 1] == U' ') --k;
  std::ptrdiff_t m = j;
  while (m < len && text[m] == U' ') ++m;
  return k > 0 && m < len && _is_ascii_word_char(text[k - 1]) && _is_ascii_word_char(text[m]);
}

std::ptrdiff_t _cut_left(std::u32string_view text, std::ptrdiff_t j, std::ptrdiff_t lo) {
  while (j > lo && _is_unsafe_cut(text, j)) --j;
  return j;
}

std::vector<std::size_t> hard_split_lengths(std::u32string_view atom) {
  std::vector<std::size_t> pieces;
  std::u32string_view rest = atom;
  const auto pack = static_cast<std::ptrdiff_t>(RESEG_PACK_CHARS);
  // A rest of up to 36 stays whole: 60 Chinese characters give pieces of 26 and 34, not 26, 26 and
  // 8.
  while (rest.size() > RESEG_MAX_CHARS) {
    std::ptrdiff_t j = _cut_left(rest, pack, 8);
    // A result of 8 means no safe cut from 9 to 26, so the search goes right from 26 instead.
    // Every pass removes at least 9 characters, so the loop ends.
    if (j <= 8) {
      j = pack;
      while (j < static_cast<std::ptrdiff_t>(rest.size()) - 1 && _is_unsafe_cut(rest, j)) ++j;
    }
    pieces.push_back(static_cast<std::size_t>(j));
    rest.remove_prefix(static_cast<std::size_t>(j));
  }
  if (!rest.empty()) pieces.push_back(rest.size());
  return pieces;
}

std::vector<std::u32string> _hard_split(std::u32string_view atom) {
  std::vector<std::u32string> pieces;
  std::size_t pos = 0;
  for (std::size_t length : hard_split_lengths(atom)) {
    pieces.emplace_back(atom.substr(pos, length));
    pos += length;
  }
  return pieces;
}

}  // namespace tvl::asr
