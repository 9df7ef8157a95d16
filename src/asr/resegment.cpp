// Re-segmentation, second pass: each utterance cut into clauses, packed up
// to the length and duration limits, long slow cues cut at the widest pause
// between words, cues timed from the word timings (else by character share);
// then fragments of an unfinished sentence merge and short cues lengthen.
#include "asr/resegment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asr/records.hpp"
#include "asr/resegment_detail.hpp"
#include "asr/word_alignment.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl::asr {

using namespace reseg_detail;

namespace {

// One edge of a word in milliseconds. A value that is not a JSON number, numeric text included,
// raises a ValueError naming the edge.
double word_time_ms(const WordRef& word, WordEdge edge) {
  const Json& value = word_time(word, edge);
  if (!value.is_number()) {
    throw ValueError(std::string("word ") + (edge == WordEdge::Start ? "start_time" : "end_time") + " is not a number");
  }
  return value.get<double>();
}

// Times are in seconds, rounded to three decimals by emit().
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

// Cuts one utterance into cues. It holds a view of the text and references to the words and
// scratch buffers, so all of these must outlive it. Spans are half-open character ranges into the
// trimmed text.
class UtteranceCutter {
 public:
  UtteranceCutter(const Utterance& u, std::u32string_view text, CutterScratch& scratch)
      : text_(text), words_(u.words), scratch_(scratch) {
    utt_start_ = time_ms(u.start, "start_time") / 1000.0;
    utt_end_ = time_ms(u.end, "end_time") / 1000.0;
    speaker_ = speaker_value(speaker_label(u));
    // When alignment gives nothing or an empty map, has_map_ stays false and times come from
    // character shares.
    if (auto map = align(text_, words_); map && !map->empty()) {
      char_word_ = std::move(*map);
      has_map_ = true;
    }
    // At least 1, because span_time() divides by it.
    total_chars_ = std::max<std::size_t>(text_.size(), 1);
  }

  // Runs the three stages in order, each reading the span list the one before it filled. Times are
  // computed from the full span, while the text is trimmed and dropped if nothing remains.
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
      // Gives a cue of zero or negative length 0.2 seconds, so 5.0 to 5.0 becomes 5.0 to 5.2.
      if (en <= st) en = st + 0.2;
      out.push_back(Cue{num::py_round(st, 3), num::py_round(en, 3), std::move(cue_text), speaker_});
    }
  }

 private:
  void atom_spans(std::vector<Span>& spans) const {
    spans.clear();
    std::size_t pos = 0;
    // Lays spans end to end from position 0, so the lengths passed in must cover the text in order
    // without gaps.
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

  // Joins neighbouring atoms greedily. The current cue is closed before an atom that would take it
  // past the character or duration limit, or when it already ends a sentence and is long enough.
  // An atom is never split here, so one that exceeds a limit by itself becomes its own cue.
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
      // The duration test comes last because it has to scan the characters for word times.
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

  // Splits cues that are both long in time and over 16 characters. The number of parts is the
  // smaller of what the duration asks for and one per 8 characters: 40 characters allow 5 parts,
  // but if the duration asks for 3, the step is 13.33 and the cuts aim at offsets 13 and 27.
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
        // In the default rounding mode halves go to the even number: 17 characters in 2 parts give
        // a step of 8.5 and a target offset of 8.
        const auto j0 = static_cast<std::ptrdiff_t>(cs) +
                        static_cast<std::ptrdiff_t>(std::nearbyint(static_cast<double>(k) * step));
        // The bounds keep the pause search at least 4 characters away from the previous cut and
        // from the end of the cue.
        const std::ptrdiff_t j = best_cut(j0, prev + 4, static_cast<std::ptrdiff_t>(ce) - 4);
        // A cut that does not advance is dropped, and its characters join the next piece. This
        // keeps the spans in order and non-empty.
        if (j > prev) {
          out.emplace_back(static_cast<std::size_t>(prev), static_cast<std::size_t>(j));
          prev = j;
        }
      }
      out.emplace_back(static_cast<std::size_t>(prev), ce);
    }
  }

  // Start and end in seconds of a character range. With a map, they are the start of the first and
  // the end of the last word found in the range; negative map entries belong to no word and are
  // skipped. A range without a mapped word falls through to the character share.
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
    // An utterance whose end precedes its start counts as zero length. For an utterance from 10 to
    // 20 seconds with 50 characters, the range 10 to 20 gives 12 to 14 seconds.
    const double dur = std::max(utt_end_ - utt_start_, 0.0);
    const auto total = static_cast<double>(total_chars_);
    return {utt_start_ + (dur * static_cast<double>(cs)) / total,
            utt_start_ + (dur * static_cast<double>(ce)) / total};
  }

  // Looks up to 6 characters either side of j0 for the widest pause between the nearest mapped
  // words left and right of the cut. Without a map or a usable position, _cut_left decides.
  std::ptrdiff_t best_cut(std::ptrdiff_t j0, std::ptrdiff_t lo, std::ptrdiff_t hi) const {
    std::optional<std::ptrdiff_t> best_j;
    // Gaps are in milliseconds. Inside a word both sides find the same word, so the gap is minus
    // its duration; starting at -1.0 rules out cutting a word that lasts 1 ms or more.
    double best_gap = -1.0;
    if (has_map_) {
      const auto len = static_cast<std::ptrdiff_t>(char_word_.size());
      for (std::ptrdiff_t j = std::max(lo, j0 - 6); j <= std::min(hi, j0 + 6); ++j) {
        if (_is_unsafe_cut(text_, j)) continue;
        int left = -1;
        // The min() keeps the index inside the map when the map is shorter than the text.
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
        // The strict comparison keeps the leftmost of equally wide pauses.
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

// Joins a cue to the one before when the speaker is the same, the earlier text does not end a
// sentence, the pause is small and the result stays within the limits. prev is the cue merged so
// far, so several fragments can join in a row and the limits apply to the running total.
std::vector<Cue> merge_cues(std::vector<Cue> cues) {
  std::vector<Cue> merged;
  merged.reserve(cues.size());
  for (Cue& seg : cues) {
    if (!merged.empty()) {
      Cue& prev = merged.back();
      const double pause = seg.start - prev.end;
      // An overlap of up to 0.2 seconds still counts as adjoining. The empty test has to come
      // before back().
      if (prev.speaker == seg.speaker && !prev.text.empty() && !is_sentence_end(prev.text.back()) &&
          pause >= -0.2 && pause <= RESEG_MERGE_GAP &&
          prev.text.size() + seg.text.size() <= RESEG_MAX_CHARS &&
          seg.end - prev.start <= RESEG_MAX_SECONDS) {
        // front() needs a non-empty text, which holds because emit() drops empty cues. A space is
        // added only when both touching characters are accepted, so "the" and "end" become "the
        // end", while other texts join directly.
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

// Lengthens short cues towards the target but stops 0.05 seconds before the next one starts: a cue
// from 4.0 to 4.3 followed by one at 4.6 can reach 4.55 at most. The last cue has no such
// neighbour.
void extend_short_cues(std::vector<Cue>& cues) {
  for (std::size_t i = 0; i < cues.size(); ++i) {
    Cue& cue = cues[i];
    if (!(cue.end - cue.start < RESEG_MIN_SECONDS)) continue;
    const double limit = i + 1 < cues.size() ? cues[i + 1].start - 0.05 : cue.start + RESEG_EXTEND_TARGET;
    const double new_end = std::min(cue.start + RESEG_EXTEND_TARGET, limit);
    // The end only moves later, so a cue already touching or overlapping the next keeps its end.
    if (new_end > cue.end) cue.end = num::py_round(new_end, 3);
  }
}

}  // namespace

// Cues of all utterances go into one list, so merging can also join across utterance borders.
// Merging must come before lengthening, because longer cues would shrink the pauses that merging
// measures.
Json _resegment_utterances(const Json& utterances) {
  const std::vector<Utterance> prepared = reattach(load_utterances(utterances));
  std::vector<Cue> cues;
  CutterScratch scratch;
  for (const Utterance& u : prepared) {
    std::u32string_view text(u.text);
    while (!text.empty() && text::py_isspace(text.front())) text.remove_prefix(1);
    while (!text.empty() && text::py_isspace(text.back())) text.remove_suffix(1);
    // Skips a blank utterance before the cutter reads its times.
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
