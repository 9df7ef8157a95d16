#include "asr/resegment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asr/records.hpp"
#include "asr/word_alignment.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl::asr {
namespace {

struct WordRef {
  const Json* record;
  std::u32string text;
  const Json* start = nullptr;  // "start_time" / "end_time" of the record; none when missing
  const Json* end = nullptr;
};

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

// One utterance record as the passes see it: the fields they read or move,
// and the source record the copy is made from.
struct Utterance {
  const Json* source = nullptr;
  std::u32string text;
  bool text_changed = false;
  std::optional<Json> start;  // none: key missing
  std::optional<Json> end;
  bool start_changed = false;
  bool end_changed = false;
  std::vector<WordRef> words;
  const Json* additions = nullptr;  // none: missing
};

double number_of(const Json& value, const char* what) {
  if (!value.is_number()) throw ValueError(std::string("utterance ") + what + " is not a number");
  return value.get<double>();
}

double time_ms(const std::optional<Json>& value, const char* what) {
  return value ? number_of(*value, what) : 0.0;
}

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
  static const Json none;
  if (u.additions == nullptr || !pyjson::truthy(*u.additions)) return none;
  if (!u.additions->is_object()) throw ValueError("utterance additions is not an object");
  auto it = u.additions->find("speaker");
  return it == u.additions->end() ? none : *it;
}

enum class WordEdge { Start, End };

const Json& word_time(const WordRef& word, WordEdge edge) {
  const Json* value = edge == WordEdge::Start ? word.start : word.end;
  const char* key = edge == WordEdge::Start ? "start_time" : "end_time";
  if (value == nullptr) throw ValueError(std::string("word record is missing '") + key + "'");
  return *value;
}

double word_time_ms(const WordRef& word, WordEdge edge) {
  const Json& value = word_time(word, edge);
  if (!value.is_number()) {
    throw ValueError(std::string("word ") + (edge == WordEdge::Start ? "start_time" : "end_time") + " is not a number");
  }
  return value.get<double>();
}

std::u32string rstrip32(std::u32string_view s) {
  std::size_t n = s.size();
  while (n > 0 && text::py_isspace(s[n - 1])) --n;
  return std::u32string(s.substr(0, n));
}

std::u32string strip32(std::u32string_view s) {
  std::size_t b = 0;
  while (b < s.size() && text::py_isspace(s[b])) ++b;
  return rstrip32(s.substr(b));
}

bool blank(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return text::py_isspace(c); });
}

std::optional<CharWordMap> align(std::u32string_view text, const std::vector<WordRef>& words) {
  return map_chars_to_words_by(text, words.size(), [&](std::size_t i) -> const std::u32string& { return words[i].text; });
}

// Where the dangling tail of u begins: after its last clause or sentence
// mark and the spaces behind it; nothing when the pair does not qualify.
std::optional<std::size_t> dangling_tail_start(const Utterance& u, std::u32string_view u_text, const Utterance& v) {
  const std::u32string& v_text = v.text;
  if (u_text.empty() || v_text.empty()) return std::nullopt;
  if (speaker_label(u) != speaker_label(v)) return std::nullopt;
  const double gap = (time_ms(v.start, "start_time") - time_ms(u.end, "end_time")) / 1000.0;
  if (!(gap >= -0.2 && gap <= RESEG_TAIL_MAX_GAP)) return std::nullopt;
  if (is_clause_or_sentence_end(u_text.back())) return std::nullopt;

  std::ptrdiff_t last_mark = -1;
  for (std::size_t p = 0; p < u_text.size(); ++p) {
    if (is_clause_or_sentence_end(u_text[p])) last_mark = static_cast<std::ptrdiff_t>(p);
  }
  std::size_t tail_start = static_cast<std::size_t>(last_mark + 1);
  while (tail_start < u_text.size() && u_text[tail_start] == U' ') ++tail_start;
  const std::u32string_view tail = u_text.substr(tail_start);
  if (tail.empty() || tail.size() > RESEG_TAIL_MAX_CHARS) return std::nullopt;
  return tail_start;
}

// The tail's first word and the last word kept by u, from the character map.
struct TailWords {
  std::optional<std::size_t> first;
  std::optional<std::size_t> last_kept;
};

TailWords tail_words(const Utterance& u, std::size_t tail_start) {
  TailWords found;
  if (auto map = align(u.text, u.words)) {
    for (std::size_t p = tail_start; p < map->size(); ++p) {
      if ((*map)[p] >= 0) {
        found.first = static_cast<std::size_t>((*map)[p]);
        break;
      }
    }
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
  const std::size_t w0 = *words.first;
  std::vector<WordRef> moved(u.words.begin() + static_cast<std::ptrdiff_t>(w0), u.words.end());
  Json new_start = word_time(u.words[w0], WordEdge::Start);
  Json new_end;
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
  const double u_dur = std::max(end - start, 0.0);
  const double share =
      (u_dur * static_cast<double>(tail_start)) / static_cast<double>(std::max<std::size_t>(u_len, 1));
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
  if (!u.words.empty() && !words.first) return;

  const std::u32string& v_text = v.text;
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
  u.text = rstrip32(u_text.substr(0, *tail_start));
  u.text_changed = true;
}

std::vector<Utterance> reattach(std::vector<Utterance> utterances) {
  for (std::size_t i = 0; i + 1 < utterances.size(); ++i) reattach_pair(utterances[i], utterances[i + 1]);
  std::vector<Utterance> kept;
  kept.reserve(utterances.size());
  for (Utterance& u : utterances) {
    if (!blank(u.text)) kept.push_back(std::move(u));
  }
  return kept;
}

Json to_record(const Utterance& u) {
  Json record = *u.source;
  if (u.text_changed) record["text"] = text::from_u32(u.text);
  if (u.start_changed) record["start_time"] = *u.start;
  if (u.end_changed) record["end_time"] = *u.end;
  Json words = Json::array();
  for (const WordRef& w : u.words) words.push_back(*w.record);
  record["words"] = std::move(words);
  return record;
}

// ---- re-segmentation of one utterance ----

struct Cue {
  double start;
  double end;
  std::u32string text;
  Json speaker;
};

using Span = std::pair<std::size_t, std::size_t>;

// Buffers reused from one utterance to the next.
struct CutterScratch {
  std::vector<Span> atoms, cues, subdivided;
};

class UtteranceCutter {
 public:
  UtteranceCutter(const Utterance& u, std::u32string_view text, CutterScratch& scratch)
      : text_(text), words_(u.words), scratch_(scratch) {
    utt_start_ = time_ms(u.start, "start_time") / 1000.0;
    utt_end_ = time_ms(u.end, "end_time") / 1000.0;
    speaker_ = speaker_value(speaker_label(u));
    if (auto map = align(text_, words_); map && !map->empty()) {
      char_word_ = std::move(*map);
      has_map_ = true;
    }
    total_chars_ = std::max<std::size_t>(text_.size(), 1);
  }

  void emit(std::vector<Cue>& out) const {
    atom_spans(scratch_.atoms);
    pack(scratch_.atoms, scratch_.cues);
    subdivide(scratch_.cues, scratch_.subdivided);
    for (const Span& span : scratch_.subdivided) {
      std::u32string cue_text =
          strip32(std::u32string_view(text_).substr(span.first, span.second - span.first));
      if (cue_text.empty()) continue;
      auto [st, en] = span_time(span.first, span.second);
      st = _non_negative_time(st);
      en = _non_negative_time(en);
      if (en <= st) en = st + 0.2;
      out.push_back(Cue{num::py_round(st, 3), num::py_round(en, 3), std::move(cue_text), speaker_});
    }
  }

 private:
  void atom_spans(std::vector<Span>& spans) const {
    spans.clear();
    std::size_t pos = 0;
    auto add = [&](std::size_t length) {
      spans.emplace_back(pos, pos + length);
      pos += length;
    };
    for (const auto& [b, e] : split_atom_spans(text_)) {
      if (e - b > RESEG_MAX_CHARS) {
        for (std::size_t length : hard_split_lengths(std::u32string_view(text_).substr(b, e - b))) add(length);
      } else {
        add(e - b);
      }
    }
  }

  void pack(const std::vector<Span>& atoms, std::vector<Span>& cues) const {
    cues.clear();
    std::optional<Span> cur;
    for (const Span& atom : atoms) {
      if (!cur) {
        cur = atom;
        continue;
      }
      const auto [cur_s, cur_e] = *cur;
      // The last character of the current cue with trailing white space removed.
      std::size_t last = cur_e;
      while (last > cur_s && text::py_isspace(text_[last - 1])) --last;
      bool flush = atom.second - cur_s > RESEG_PACK_CHARS;
      if (!flush) {
        flush = last > cur_s && is_sentence_end(text_[last - 1]) && cur_e - cur_s >= RESEG_SENT_FLUSH_CHARS;
      }
      if (!flush) {
        const auto [st, en] = span_time(cur_s, atom.second);
        flush = en - st > RESEG_MAX_SECONDS;
      }
      if (flush) {
        cues.push_back(*cur);
        cur = atom;
      } else {
        cur->second = atom.second;
      }
    }
    if (cur) cues.push_back(*cur);
  }

  void subdivide(const std::vector<Span>& cues, std::vector<Span>& out) const {
    out.clear();
    for (const auto& [cs, ce] : cues) {
      const auto [st, en] = span_time(cs, ce);
      const std::size_t n_chars = ce - cs;
      if (en - st <= RESEG_FORCE_SECONDS || n_chars <= 16) {
        out.emplace_back(cs, ce);
        continue;
      }
      const double parts_by_time = std::ceil((en - st) / RESEG_MAX_SECONDS);
      const double parts_by_chars = static_cast<double>(std::max<std::size_t>(1, n_chars / 8));
      const auto n = static_cast<std::size_t>(std::min(parts_by_time, parts_by_chars));
      const double step = static_cast<double>(n_chars) / static_cast<double>(n);
      auto prev = static_cast<std::ptrdiff_t>(cs);
      for (std::size_t k = 1; k < n; ++k) {
        const auto j0 = static_cast<std::ptrdiff_t>(cs) +
                        static_cast<std::ptrdiff_t>(std::nearbyint(static_cast<double>(k) * step));
        const std::ptrdiff_t j = best_cut(j0, prev + 4, static_cast<std::ptrdiff_t>(ce) - 4);
        if (j > prev) {
          out.emplace_back(static_cast<std::size_t>(prev), static_cast<std::size_t>(j));
          prev = j;
        }
      }
      out.emplace_back(static_cast<std::size_t>(prev), ce);
    }
  }

  std::pair<double, double> span_time(std::size_t cs, std::size_t ce) const {
    if (has_map_) {
      int first = -1;
      int last = -1;
      for (std::size_t p = cs; p < ce && p < char_word_.size(); ++p) {
        if (char_word_[p] < 0) continue;
        if (first < 0) first = char_word_[p];
        last = char_word_[p];
      }
      if (first >= 0) {
        return {word_time_ms(words_[static_cast<std::size_t>(first)], WordEdge::Start) / 1000.0,
                word_time_ms(words_[static_cast<std::size_t>(last)], WordEdge::End) / 1000.0};
      }
    }
    const double dur = std::max(utt_end_ - utt_start_, 0.0);
    const auto total = static_cast<double>(total_chars_);
    return {utt_start_ + (dur * static_cast<double>(cs)) / total,
            utt_start_ + (dur * static_cast<double>(ce)) / total};
  }

  std::ptrdiff_t best_cut(std::ptrdiff_t j0, std::ptrdiff_t lo, std::ptrdiff_t hi) const {
    std::optional<std::ptrdiff_t> best_j;
    double best_gap = -1.0;
    if (has_map_) {
      const auto len = static_cast<std::ptrdiff_t>(char_word_.size());
      for (std::ptrdiff_t j = std::max(lo, j0 - 6); j <= std::min(hi, j0 + 6); ++j) {
        if (_is_unsafe_cut(text_, j)) continue;
        int left = -1;
        for (std::ptrdiff_t k = std::min(j, len) - 1; k >= 0; --k) {
          if (char_word_[static_cast<std::size_t>(k)] >= 0) {
            left = char_word_[static_cast<std::size_t>(k)];
            break;
          }
        }
        int right = -1;
        for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(j, 0); k < len; ++k) {
          if (char_word_[static_cast<std::size_t>(k)] >= 0) {
            right = char_word_[static_cast<std::size_t>(k)];
            break;
          }
        }
        if (left < 0 || right < 0) continue;
        const double gap = word_time_ms(words_[static_cast<std::size_t>(right)], WordEdge::Start) -
                           word_time_ms(words_[static_cast<std::size_t>(left)], WordEdge::End);
        if (gap > best_gap) {
          best_j = j;
          best_gap = gap;
        }
      }
    }
    return best_j ? *best_j : _cut_left(text_, j0, lo);
  }

  std::u32string_view text_;  // the utterance text, trimmed
  const std::vector<WordRef>& words_;
  CutterScratch& scratch_;
  double utt_start_ = 0.0;
  double utt_end_ = 0.0;
  Json speaker_;
  CharWordMap char_word_;
  bool has_map_ = false;
  std::size_t total_chars_ = 1;
};

std::vector<Cue> merge_cues(std::vector<Cue> cues) {
  std::vector<Cue> merged;
  merged.reserve(cues.size());
  for (Cue& seg : cues) {
    if (!merged.empty()) {
      Cue& prev = merged.back();
      const double pause = seg.start - prev.end;
      if (prev.speaker == seg.speaker && !prev.text.empty() && !is_sentence_end(prev.text.back()) &&
          pause >= -0.2 && pause <= RESEG_MERGE_GAP &&
          prev.text.size() + seg.text.size() <= RESEG_MAX_CHARS &&
          seg.end - prev.start <= RESEG_MAX_SECONDS) {
        const bool space = _is_ascii_word_char(prev.text.back()) && _is_ascii_word_char(seg.text.front());
        if (space) prev.text.push_back(U' ');
        prev.text += seg.text;
        prev.end = seg.end;
        continue;
      }
    }
    merged.push_back(std::move(seg));
  }
  return merged;
}

void extend_short_cues(std::vector<Cue>& cues) {
  for (std::size_t i = 0; i < cues.size(); ++i) {
    Cue& cue = cues[i];
    if (!(cue.end - cue.start < RESEG_MIN_SECONDS)) continue;
    const double limit = i + 1 < cues.size() ? cues[i + 1].start - 0.05 : cue.start + RESEG_EXTEND_TARGET;
    const double new_end = std::min(cue.start + RESEG_EXTEND_TARGET, limit);
    if (new_end > cue.end) cue.end = num::py_round(new_end, 3);
  }
}

}  // namespace

Json _reattach_dangling_tails(const Json& utterances) {
  Json out = Json::array();
  for (const Utterance& u : reattach(load_utterances(utterances))) out.push_back(to_record(u));
  return out;
}

Json _resegment_utterances(const Json& utterances) {
  const std::vector<Utterance> prepared = reattach(load_utterances(utterances));
  std::vector<Cue> cues;
  CutterScratch scratch;
  for (const Utterance& u : prepared) {
    std::u32string_view text(u.text);
    while (!text.empty() && text::py_isspace(text.front())) text.remove_prefix(1);
    while (!text.empty() && text::py_isspace(text.back())) text.remove_suffix(1);
    if (text.empty()) continue;
    UtteranceCutter(u, text, scratch).emit(cues);
  }
  std::vector<Cue> merged = merge_cues(std::move(cues));
  extend_short_cues(merged);
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(merged.size());
  for (Cue& cue : merged) {
    out.push_back(make_segment(cue.start, cue.end, text::from_u32(cue.text), std::move(cue.speaker)));
  }
  return out;
}

}  // namespace tvl::asr
