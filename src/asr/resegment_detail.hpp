#pragma once
// The utterance records as the re-segmentation passes see them, shared by
// resegment_tails.cpp (loading the records, moving dangling tails forward)
// and resegment.cpp (cutting utterances into cues). Internal to those units.
// A malformed record raises ValueError as resegment.hpp says.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/word_alignment.hpp"
#include "platform/pyjson.hpp"

namespace tvl::asr::reseg_detail {

struct WordRef {
  const Json* record;
  std::u32string text;
  const Json* start = nullptr;  // "start_time" / "end_time" of the record; none when missing
  const Json* end = nullptr;
};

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

// An utterance time in milliseconds; 0 when the key is missing.
double time_ms(const std::optional<Json>& value, const char* what);
// The utterance list of a task (null: none).
std::vector<Utterance> load_utterances(const Json& utterances);
// The speaker label: "additions"."speaker"; null when either is missing.
const Json& speaker_label(const Utterance& u);

enum class WordEdge { Start, End };

// A word's "start_time" or "end_time" as recorded.
const Json& word_time(const WordRef& word, WordEdge edge);
// Without the Python white space at either end.
std::u32string strip32(std::u32string_view s);
// Which word each character of `text` belongs to, when the words align.
std::optional<CharWordMap> align(std::u32string_view text, const std::vector<WordRef>& words);
// Dangling tails moved to the next utterance of the same speaker; utterances
// left blank are dropped.
std::vector<Utterance> reattach(std::vector<Utterance> utterances);

}  // namespace tvl::asr::reseg_detail
