/*
 * Reads loosely shaped JSON request text and turns it into typed records for the translate,
 * compress and context drivers. Small helpers look up members and convert values, the entry
 * decoders build one record each, and the three request decoders pick the list and walk it. The
 * request decoders differ in how they treat malformed text and empty lists, so a rule seen in one
 * can't be assumed in another.
 */
#include "main/translation_request.hpp"

#include <cmath>
#include <exception>

#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/py_text.hpp"
#include "platform/text.hpp"

namespace tvl::main {
namespace {

using translation::CharBudget;
using translation::CompressionEntry;
using translation::TranslationCue;

// Absent and malformed text both give nullopt, while the valid document "null" gives a JSON null,
// which callers handle separately.
std::optional<Json> parse_document(const std::optional<std::string>& document) {
  if (!document) return std::nullopt;
  try {
    return pyjson::loads(*document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A key that holds null still gives a non-null pointer, so callers can tell it from an absent key.
// The pointer refers into the object and must not outlive it.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool truthy_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && pyjson::truthy(*v);
}

// Text form of a value where text is expected; "" for an empty value.
std::string text_or_empty(const Json* value) {
  if (!value || !pyjson::truthy(*value)) return "";
  return pytext::str(*value);
}

// A budget value converted to an integer, or none when it does not convert.
std::optional<long long> budget_value(const Json& value) {
  // Falsy values count as a budget of 0, not as a failed conversion, so past this line a boolean
  // can only be true.
  if (!pyjson::truthy(value)) return 0;
  if (value.is_boolean()) return 1;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Converting a double outside the range of long long is undefined, so the limit sits just
    // below 2^63 (about 9.22e18). Within it the cast drops the fraction: 12.9 gives 12 and -3.7
    // gives -3.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) return num::parse_py_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

// A max_chars value as a whole number: integers, numbers truncated toward
// zero, whole-number texts; anything else 0.
long long whole_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Written as a negated range test so that NaN, for which both comparisons are false, also ends
    // up as 0.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<long long>(d);
  }
  if (value.is_string()) return num::parse_py_int(value.get_ref<const std::string&>()).value_or(0);
  return 0;
}

// int() of a request value: integers, truncated numbers, integer texts.
long long to_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    auto parsed = num::parse_py_int(value.get_ref<const std::string&>());
    if (!parsed) throw ValueError("invalid literal for int() with base 10: " + pytext::repr(value));
    return *parsed;
  }
  throw ValueError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                   pyjson::type_name(value) + "'");
}

// An item that is no object keeps its error in the cue instead of throwing, so one bad item does
// not stop the decoding of the others.
TranslationCue decode_translation_cue(const Json& item) {
  TranslationCue cue;
  cue.fields = item;
  if (!item.is_object()) {
    cue.error = std::make_exception_ptr(
        RuntimeError(std::string("'") + pyjson::type_name(item) + "' object has no attribute 'get'"));
    return cue;
  }
  // A "text" that is present but null still goes through str(), unlike in decode_context_request,
  // where null becomes empty text.
  if (const Json* text = member(item, "text")) cue.text = pytext::str(*text);
  cue.has_budget = truthy_member(item, "max_chars");
  const Json* raw = member(item, "max_chars");
  // An absent "max_chars" is read as null and gives budget 0 with has_budget false. A text such as
  // "abc" gives has_budget true but no budget value.
  cue.budget = budget_value(raw ? *raw : Json());
  return cue;
}

std::optional<CompressionEntry> decode_compression_entry(const Json& entry, std::size_t position) {
  if (!entry.is_object()) return std::nullopt;
  // An empty "current" does not hide "text": {"current": "", "text": "Hi"} is read as "Hi".
  const Json* current = truthy_member(entry, "current") ? member(entry, "current") : member(entry, "text");
  const std::string current_text = text_or_empty(current);
  if (text::strip(current_text).empty()) return std::nullopt;
  CompressionEntry out;
  const Json* index = member(entry, "index");
  // Only a non-zero integer index is kept. An index of 0, a text or a missing one is replaced by
  // the entry's position in the list.
  out.identity["index"] = index && index->is_number_integer() && pyjson::truthy(*index) ? *index : Json(position);
  out.identity["cue_id"] = text_or_empty(member(entry, "cue_id"));
  // Without an expected text of its own, the entry expects the current text exactly as given,
  // surrounding blanks included.
  out.identity["expected_text"] =
      truthy_member(entry, "expected_text") ? text_or_empty(member(entry, "expected_text")) : current_text;
  const Json* src = truthy_member(entry, "src") ? member(entry, "src") : member(entry, "source");
  out.work.src = text_or_empty(src);
  out.work.current = current_text;
  if (const Json* max_chars = member(entry, "max_chars")) out.work.max_chars = decode_char_budget(*max_chars);
  return out;
}

}  // namespace

std::vector<TranslationCue> decode_translation_cues(const Json& items) {
  std::vector<TranslationCue> cues;
  for (const auto& item : items) cues.push_back(decode_translation_cue(item));
  return cues;
}

translation::TranslateRequest decode_translate_request(const std::optional<std::string>& text) {
  using Kind = translation::TranslateRequest::Kind;
  translation::TranslateRequest request;
  const std::optional<Json> document = parse_document(text);
  if (!document) {
    // The whole text is the thing to translate, and the kind keeps its default. Absent text
    // becomes "".
    request.text = text.value_or("");
    return request;
  }
  std::optional<Json> cue_list;
  if (document->is_object()) {
    // Presence decides here, not content: {"segments": null, "items": [...]} ends with no cue
    // list. The other two decoders test for a truthy value and would move on to "items".
    if (const Json* segments = member(*document, "segments")) {
      if (!segments->is_null()) cue_list = *segments;
    } else if (const Json* items = member(*document, "items")) {
      if (!items->is_null()) cue_list = *items;
    }
    if (truthy_member(*document, "context_summary")) {
      request.brief = text::strip(pytext::str((*document)["context_summary"]));
    } else if (truthy_member(*document, "background_summary")) {
      request.brief = text::strip(pytext::str((*document)["background_summary"]));
    }
  } else if (!document->is_null()) {
    cue_list = *document;
  }
  if (!cue_list) {
    request.kind = Kind::kNoCues;
  } else if (!cue_list->is_array()) {
    // A list position holding something else is taken as one text: the document 42 becomes the
    // text "42".
    request.text = pytext::str(*cue_list);
  } else {
    request.kind = Kind::kCueList;
    request.cues = decode_translation_cues(*cue_list);
  }
  return request;
}

CharBudget decode_char_budget(const Json& value) {
  if (!pyjson::truthy(value)) return CharBudget();
  // The two readings differ on bad input: for "abc" whole_number gives 0, whereas to_int throws.
  // That is why to_int is handed over as a callable to Decoded.
  return CharBudget(whole_number(value), Decoded<long long>::of([&] { return to_int(value); }));
}

translation::CompressRequest decode_compress_request(const std::optional<std::string>& text) {
  translation::CompressRequest request;
  Json document;
  try {
    // Thrown only to be caught just below, so that absent text and malformed JSON are both kept as
    // request.error.
    if (!text) throw ValueError("the JSON object must be str, bytes or bytearray, not NoneType");
    document = pyjson::loads(*text);
  } catch (const std::exception&) {
    request.error = std::current_exception();
    return request;
  }
  Json entries;
  if (document.is_object()) {
    if (truthy_member(document, "segments")) {
      entries = document["segments"];
    } else if (truthy_member(document, "items")) {
      entries = document["items"];
    }
    request.brief = text::strip(text_or_empty(member(document, "context_summary")));
  } else if (document.is_array()) {
    entries = document;
  }
  // With no usable list the request has no entries and no error, and a brief read above is kept.
  if (!entries.is_array()) return request;
  std::size_t position = 0;
  for (const auto& entry : entries) {
    // The position advances for dropped entries too. If the first of three entries is blank, the
    // third still gets 2 as its fallback index.
    if (auto kept = decode_compression_entry(entry, position++)) request.entries.push_back(std::move(*kept));
  }
  return request;
}

translation::ContextRequest decode_context_request(const std::optional<std::string>& text) {
  Json item_list = Json::array();
  const std::optional<Json> document = parse_document(text);
  if (!document) {
    // Absent text also makes one item, with empty text, so the result is not an empty list.
    item_list.push_back(Json{{"text", text.value_or("")}});
  } else {
    Json value = *document;
    if (value.is_object()) {
      if (truthy_member(value, "segments")) {
        // Copies the member out first, because the assignment replaces the object that holds it.
        value = Json(value["segments"]);
      } else if (truthy_member(value, "items")) {
        value = Json(value["items"]);
      } else {
        value = Json::array();
      }
    }
    if (value.is_array()) {
      item_list = std::move(value);
    } else if (!value.is_null()) {
      item_list.push_back(Json{{"text", pytext::str(value)}});
    }
  }
  translation::ContextRequest request;
  for (const auto& item : item_list) {
    std::string item_text;
    if (item.is_object()) {
      const Json* value = member(item, "text");
      item_text = value && !value->is_null() ? pytext::str(*value) : "";
    } else if (!item.is_null()) {
      item_text = pytext::str(item);
    }
    // Every item adds one text, even when it is null or has no "text", so texts[i] belongs to item
    // i.
    request.texts.push_back(std::move(item_text));
  }
  return request;
}

}  // namespace tvl::main
