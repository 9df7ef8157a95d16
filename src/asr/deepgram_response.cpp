/*
 * Walks a transcription reply and produces a list of cue objects, tolerating missing or wrongly
 * typed members along the way. The lookup helpers return references either into the reply or to
 * shared empty values, so the parser can descend without checking each level. Each candidate list
 * passes through the normaliser, and a stage that yields nothing usable gives way to the next
 * coarser one.
 */
#include "asr/deepgram_response.hpp"

#include <string>

#include "asr/records.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace tvl::asr {

Json _normalize_deepgram_segments(const Json& segments) {
  Json out = Json::array();
  if (!segments.is_array()) return out;
  for (const Json& seg : segments) {
    if (!seg.is_object()) continue;
    std::string text;
    // A missing or falsy text leaves the string empty, so the item is dropped below instead of
    // being turned into words such as null.
    if (auto it = seg.find("text"); it != seg.end() && pyjson::truthy(*it)) text = value_text(*it);
    text = text::strip(text);
    if (text.empty()) continue;
    // Works on a copy, so the caller's segments keep their untrimmed text. The new value is a
    // string even where the old one was not.
    Json copy = seg;
    copy["text"] = std::move(text);
    out.push_back(std::move(copy));
  }
  return out;
}

Json _require_deepgram_segments(const Json& segments) {
  Json cleaned = _normalize_deepgram_segments(segments);
  if (cleaned.empty()) throw RuntimeError(std::string(DEEPGRAM_NO_SPEECH_ERROR));
  return cleaned;
}

namespace {

// Static, because the helpers below hand out references to it; a local value would be gone on
// return.
const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

const Json& empty_array() {
  static const Json value = Json::array();
  return value;
}

// object[key] when object is an object holding it, else `fallback`.
const Json& get(const Json& object, const char* key, const Json& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  // A key that is present but null is returned as null, not as the fallback. The result may refer
  // to the fallback, which must therefore outlive its use.
  return it == object.end() ? fallback : *it;
}

// Replaces a value of the wrong type with the empty object too, so the next lookup simply finds
// nothing.
const Json& get_object(const Json& object, const char* key) {
  const Json& value = get(object, key, empty_object());
  return value.is_object() ? value : empty_object();
}

const Json& get_array(const Json& object, const char* key) {
  const Json& value = get(object, key, empty_array());
  return value.is_array() ? value : empty_array();
}

std::string without_spaces(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Dropping single bytes is sound for UTF-8, since 0x20 never occurs inside a multi-byte
    // character. Tabs and ideographic spaces stay.
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

Json deepgram_cue(const Json& item, const char* text_key, bool chinese) {
  // Copied at once into a value, because the fallback is a temporary that ends with this
  // statement; the time lookups below do the same.
  Json text = get(item, text_key, Json(""));
  // Text that is not a string passes unchanged and is converted later, when the segments are
  // normalised.
  if (chinese && text.is_string()) text = without_spaces(text.get<std::string>());
  Json cue = Json::object();
  cue["start"] = get(item, "start", Json(0));
  cue["end"] = get(item, "end", Json(0));
  cue["text"] = std::move(text);
  cue["speaker"] = nullptr;
  return cue;
}

Json _deepgram_parse_dict_response(const Json& data, std::string_view dg_lang, bool paragraphs) {
  const Json& results = get_object(data, "results");
  const Json& channels = get(results, "channels", empty_array());
  // Missing channels end the parse here, even if the reply holds utterances.
  if (!channels.is_array() || channels.empty()) throw RuntimeError(std::string(DEEPGRAM_NO_SPEECH_ERROR));
  const Json& channel = channels.front().is_object() ? channels.front() : empty_object();
  const Json& alternatives = get(channel, "alternatives", empty_array());
  const Json& alternative = (alternatives.is_array() && !alternatives.empty() && alternatives.front().is_object())
                                ? alternatives.front()
                                : empty_object();
  const bool chinese = dg_lang.substr(0, 2) == "zh";

  if (paragraphs) {
    // The feature is an object that holds a list under the same name, so "paragraphs" is looked up
    // twice, once per level.
    const Json& para = get(alternative, "paragraphs", empty_array());
    if (para.is_object()) {
      Json cues = Json::array();
      for (const Json& paragraph : get_array(para, "paragraphs")) {
        if (!paragraph.is_object()) continue;
        for (const Json& sentence : get_array(paragraph, "sentences")) {
          if (sentence.is_object()) cues.push_back(deepgram_cue(sentence, "text", chinese));
        }
      }
      Json cleaned = _normalize_deepgram_segments(cues);
      // Sentences that are all blank do not end the parse; the utterances get their turn.
      if (!cleaned.empty()) return cleaned;
    }
  }

  const Json& utterances = get(results, "utterances", empty_array());
  if (utterances.is_array() && !utterances.empty()) {
    Json cues = Json::array();
    for (const Json& utterance : utterances) {
      if (utterance.is_object()) cues.push_back(deepgram_cue(utterance, "transcript", chinese));
    }
    Json cleaned = _normalize_deepgram_segments(cues);
    if (!cleaned.empty()) return cleaned;
  }

  Json candidates = Json::array();
  // An alternative without members adds no candidate, and the empty list then raises the no-speech
  // error.
  if (!alternative.empty()) {
    Json cue = Json::object();
    cue["start"] = 0;
    cue["end"] = 0;
    // Taken as it stands, so spaces remain in Chinese text at this last stage.
    cue["text"] = get(alternative, "transcript", Json(""));
    candidates.push_back(std::move(cue));
  }
  return _require_deepgram_segments(candidates);
}

}  // namespace tvl::asr
