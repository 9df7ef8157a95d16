// Re-segmentation, first pass: the utterance records loaded, and dangling
// phrase tails moved to the next utterance of the same speaker (text, times
// and words together).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asr/resegment.hpp"
#include "asr/resegment_detail.hpp"
#include "asr/word_alignment.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace tvl::asr::reseg_detail {
namespace {

// The returned WordRef points into the caller's record instead of copying it, so that JSON must
// stay alive and unchanged while the passes run. Times are stored unchecked; word_time raises
// later if a missing one is asked for. A missing, null or empty "text" leaves the word text empty,
// and the alignment skips over such a word.
WordRef load_word(const Json& record) {
  if (!record.is_object()) throw ValueError("word record is not an object");
  WordRef w{&record, {}};
  // One pass over the keys (a word record has few).
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() == 4 && key == "text") {
      if (pyjson::truthy(*it)) {
        if (!it->is_string()) throw ValueError("word text is not a text");
        w.text = text::to_u32(it->get_ref<const std::string&>());
      }
    } else if (key.size() == 10 && key == "start_time") {
      w.start = &*it;
    } else if (key.size() == 8 && key == "end_time") {
      w.end = &*it;
    }
  }
  return w;
}

// An explicit null fails here, whereas a missing key never arrives because time_ms answers 0 for
// it first.
double number_of(const Json& value, const char* what) {
  if (!value.is_number()) throw ValueError(std::string("utterance ") + what + " is not a number");
  return value.get<double>();
}

// Start and end are copied because the passes overwrite them, while the source record, the word
// records and "additions" stay pointers into the caller's JSON.
Utterance load_utterance(const Json& record) {
  if (!record.is_object()) throw ValueError("utterance record is not an object");
  Utterance u;
  u.source = &record;
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() == 4 && key == "text") {
      if (pyjson::truthy(*it)) {
        if (!it->is_string()) throw ValueError("utterance text is not a text");
        u.text = text::to_u32(it->get_ref<const std::string&>());
      }
    } else if (key.size() == 10 && key == "start_time") {
      u.start = *it;
    } else if (key.size() == 8 && key == "end_time") {
      u.end = *it;
    } else if (key.size() == 5 && key == "words") {
      if (pyjson::truthy(*it)) {
        if (!it->is_array()) throw ValueError("utterance words is not a list");
        u.words.reserve(it->size());
        for (const Json& w : *it) u.words.push_back(load_word(w));
      }
    } else if (key.size() == 9 && key == "additions") {
      u.additions = &*it;
    }
  }
  return u;
}

std::u32string rstrip32(std::u32string_view s) {
  std::size_t n = s.size();
  while (n > 0 && text::py_isspace(s[n - 1])) --n;
  return std::u32string(s.substr(0, n));
}

// Empty text counts as blank too, since all_of is true for an empty range.
bool blank(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return text::py_isspace(c); });
}

}  // namespace

double time_ms(const std::optional<Json>& value, const char* what) {
  return value ? number_of(*value, what) : 0.0;
}

std::vector<Utterance> load_utterances(const Json& utterances) {
  if (utterances.is_null()) return {};
  if (!utterances.is_array()) throw ValueError("utterances is not a list");
  std::vector<Utterance> out;
  out.reserve(utterances.size());
  for (const Json& record : utterances) out.push_back(load_utterance(record));
  return out;
}

// The speaker label: "additions"."speaker"; null when either is missing.
const Json& speaker_label(const Utterance& u) {
  // A static null lets the function return a reference in every case. Two utterances without a
  // label therefore compare equal and count as the same speaker.
  static const Json none;
  if (u.additions == nullptr || !pyjson::truthy(*u.additions)) return none;
  if (!u.additions->is_object()) throw ValueError("utterance additions is not an object");
  auto it = u.additions->find("speaker");
  return it == u.additions->end() ? none : *it;
}

// The check runs when a time is requested, so in the tail pass a word without times matters only
// if it borders the cut.
const Json& word_time(const WordRef& word, WordEdge edge) {
  const Json* value = edge == WordEdge::Start ? word.start : word.end;
  const char* key = edge == WordEdge::Start ? "start_time" : "end_time";
  if (value == nullptr) throw ValueError(std::string("word record is missing '") + key + "'");
  return *value;
}

std::u32string strip32(std::u32string_view s) {
  std::size_t b = 0;
  while (b < s.size() && text::py_isspace(s[b])) ++b;
  return rstrip32(s.substr(b));
}

std::optional<CharWordMap> align(std::u32string_view text, const std::vector<WordRef>& words) {
  // The explicit reference return type is required: the alignment takes the address of what this
  // returns, which a by-value result would not allow.
  return map_chars_to_words_by(text, words.size(), [&](std::size_t i) -> const std::u32string& { return words[i].text; });
}

namespace {

// Where the dangling tail of u begins: after its last clause or sentence
// mark and the spaces behind it; nothing when the pair does not qualify.
std::optional<std::size_t> dangling_tail_start(const Utterance& u, std::u32string_view u_text, const Utterance& v) {
  const std::u32string& v_text = v.text;
  if (u_text.empty() || v_text.empty()) return std::nullopt;
  if (speaker_label(u) != speaker_label(v)) return std::nullopt;
  // Times are milliseconds and the limits seconds: an end of 5000 and a start of 6500 give 1.5,
  // which qualifies. An overlap of up to 0.2 s is accepted as well.
  const double gap = (time_ms(v.start, "start_time") - time_ms(u.end, "end_time")) / 1000.0;
  if (!(gap >= -0.2 && gap <= RESEG_TAIL_MAX_GAP)) return std::nullopt;
  if (is_clause_or_sentence_end(u_text.back())) return std::nullopt;

  // The value -1 stands for no mark at all. The tail then starts at 0, so a whole unmarked
  // utterance of at most 12 characters can move, leaving u blank for reattach to drop.
  std::ptrdiff_t last_mark = -1;
  for (std::size_t p = 0; p < u_text.size(); ++p) {
    if (is_clause_or_sentence_end(u_text[p])) last_mark = static_cast<std::ptrdiff_t>(p);
  }
  std::size_t tail_start = static_cast<std::size_t>(last_mark + 1);
  while (tail_start < u_text.size() && u_text[tail_start] == U' ') ++tail_start;
  const std::u32string_view tail = u_text.substr(tail_start);
  // In "好的，然后我们" the last mark is at 2, so the tail starts at 3 and its 4 characters pass the
  // limit of 12.
  if (tail.empty() || tail.size() > RESEG_TAIL_MAX_CHARS) return std::nullopt;
  return tail_start;
}

// The tail's first word and the last word kept by u, from the character map.
struct TailWords {
  // Both stay empty when the alignment fails. The last kept word is also empty when the tail
  // starts at 0 or no kept character matched a word.
  std::optional<std::size_t> first;
  std::optional<std::size_t> last_kept;
};

TailWords tail_words(const Utterance& u, std::size_t tail_start) {
  TailWords found;
  // The map covers the untrimmed text, but tail_start still fits because trimming removed
  // characters at the end only.
  if (auto map = align(u.text, u.words)) {
    for (std::size_t p = tail_start; p < map->size(); ++p) {
      if ((*map)[p] >= 0) {
        found.first = static_cast<std::size_t>((*map)[p]);
        break;
      }
    }
    // Walks backwards from the character just before the tail. Testing before decrementing keeps
    // the unsigned index from wrapping at 0.
    for (std::size_t p = std::min(tail_start, map->size()); p-- > 0;) {
      if ((*map)[p] >= 0) {
        found.last_kept = static_cast<std::size_t>((*map)[p]);
        break;
      }
    }
  }
  return found;
}

// The tail's words move to v; the times follow the words.
void move_tail_words(Utterance& u, Utterance& v, const TailWords& words) {
  // The caller must have checked that a first tail word exists.
  const std::size_t w0 = *words.first;
  std::vector<WordRef> moved(u.words.begin() + static_cast<std::ptrdiff_t>(w0), u.words.end());
  Json new_start = word_time(u.words[w0], WordEdge::Start);
  Json new_end;
  // Read before the word list is shortened: a word spanning the cut is both first and last kept,
  // and the resize removes it. Without a kept word, u keeps its old end.
  if (words.last_kept) new_end = word_time(u.words[*words.last_kept], WordEdge::End);
  moved.insert(moved.end(), v.words.begin(), v.words.end());
  v.words = std::move(moved);
  v.start = std::move(new_start);
  v.start_changed = true;
  u.words.resize(w0);
  if (words.last_kept) {
    u.end = std::move(new_end);
    u.end_changed = true;
  }
}

// Without words, the cut falls at the tail's share of u's duration.
void cut_by_text_share(Utterance& u, Utterance& v, std::size_t tail_start, std::size_t u_len) {
  const double start = time_ms(u.start, "start_time");
  const double end = time_ms(u.end, "end_time");
  // Reversed times count as zero duration, which puts the cut at u's start.
  const double u_dur = std::max(end - start, 0.0);
  const double share =
      (u_dur * static_cast<double>(tail_start)) / static_cast<double>(std::max<std::size_t>(u_len, 1));
  // With u from 1000 to 4000, 10 characters and a tail at 6, the offset is 3000 * 6 / 10 = 1800,
  // so u ends and v starts at 2800.
  const double offset = std::trunc(share);
  // Python's start + int(share): an integer start keeps the integer kind.
  Json cut;
  if (!u.start || u.start->is_number_integer() || u.start->is_number_unsigned()) {
    const std::int64_t base = u.start ? u.start->get<std::int64_t>() : 0;
    cut = base + static_cast<std::int64_t>(offset);
  } else {
    cut = start + offset;
  }
  v.start = cut;
  v.start_changed = true;
  u.end = cut;
  u.end_changed = true;
}

// Moves the tail of u to the front of v when the pair allows it.
void reattach_pair(Utterance& u, Utterance& v) {
  std::size_t u_len = u.text.size();
  while (u_len > 0 && text::py_isspace(u.text[u_len - 1])) --u_len;
  const std::u32string_view u_text(u.text.data(), u_len);
  const std::optional<std::size_t> tail_start = dangling_tail_start(u, u_text, v);
  if (!tail_start) return;
  const std::u32string_view tail = u_text.substr(*tail_start);
  const TailWords words = tail_words(u, *tail_start);
  // When u has words but none matches the tail, the pair is left alone, as moving the text would
  // separate it from its timed words. This must come before v is changed.
  if (!u.words.empty() && !words.first) return;

  const std::u32string& v_text = v.text;
  // One ASCII letter or digit at the joint is enough for a space: "machine" and "learning" become
  // "machine learning", while two Chinese texts join directly. Both sides are non-empty because
  // dangling_tail_start rejects empty texts.
  const bool space = _is_ascii_word_char(tail.back()) || _is_ascii_word_char(v_text.front());
  std::u32string joined;
  joined.reserve(tail.size() + 1 + v_text.size());
  joined.append(tail);
  if (space) joined.push_back(U' ');
  joined.append(v_text);
  v.text = std::move(joined);
  v.text_changed = true;

  if (words.first) {
    move_tail_words(u, v, words);
  } else {
    cut_by_text_share(u, v, *tail_start, u_text.size());
  }
  // Replaced last, because u_text and the tail are views into u.text and the steps above still
  // read them.
  u.text = rstrip32(u_text.substr(0, *tail_start));
  u.text_changed = true;
}

}  // namespace

std::vector<Utterance> reattach(std::vector<Utterance> utterances) {
  // Pairs run left to right, so a tail just received by v is part of v's text when v becomes the
  // left side. A short unmarked text can thus travel on through several utterances.
  for (std::size_t i = 0; i + 1 < utterances.size(); ++i) reattach_pair(utterances[i], utterances[i + 1]);
  std::vector<Utterance> kept;
  kept.reserve(utterances.size());
  for (Utterance& u : utterances) {
    // Blank utterances go after the pass, so the pairs are neighbours in the original list and no
    // tail jumps over an empty utterance.
    if (!blank(u.text)) kept.push_back(std::move(u));
  }
  return kept;
}

}  // namespace tvl::asr::reseg_detail

namespace tvl::asr {

using namespace reseg_detail;

namespace {

Json to_record(const Utterance& u) {
  // Starting from the full source keeps keys the passes don't know, and unchanged fields keep
  // their recorded value and JSON type. A changed flag implies that the matching time is set, so
  // dereferencing it below is valid.
  Json record = *u.source;
  if (u.text_changed) record["text"] = text::from_u32(u.text);
  if (u.start_changed) record["start_time"] = *u.start;
  if (u.end_changed) record["end_time"] = *u.end;
  Json words = Json::array();
  for (const WordRef& w : u.words) words.push_back(*w.record);
  record["words"] = std::move(words);
  return record;
}

}  // namespace

Json _reattach_dangling_tails(const Json& utterances) {
  Json out = Json::array();
  for (const Utterance& u : reattach(load_utterances(utterances))) out.push_back(to_record(u));
  return out;
}

}  // namespace tvl::asr
