/*
 * Turns a JSON cue list into plain structs, working out several readings of the same fields
 * because the later readers differ in their defaults and errors. decode_cue_list hands each array
 * element to decode_cue_audio, which draws on the small rule helpers above it. Readings that may
 * throw run inside Decoded::of, while the lenient ones fall back to 0.0 and are stored directly.
 * Cues share no state, so one bad cue does not affect the others.
 */
#include "alignment/cue_audio.hpp"

#include <cmath>

#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/py_text.hpp"
#include "platform/text.hpp"

namespace tvl::alignment {
namespace {

using pyjson::member_or_null;

// Missing, null, false, 0 and the empty text: the values that count as 0
// (an empty list or object does not: it cannot be read as a number).
bool counts_as_zero(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return false;
}

// float(value) where false-like (with falsy_is_zero), null, unreadable and
// NaN values give 0.0 (a NaN length would run the cue to the video's end).
double lenient_number(const Json& v, bool falsy_is_zero) {
  if (v.is_null()) return 0.0;
  if (falsy_is_zero && !pyjson::truthy(v)) return 0.0;
  const std::optional<double> d = pyjson::to_float(v);
  // Only NaN is replaced here; an infinite value passes through.
  if (!d || std::isnan(*d)) return 0.0;
  return *d;
}

// float(cue[key]) when the key is there, else 0.
double present_or_zero(const Json& cue, const char* key) {
  // Tests for the key, not the value, so an explicit null still reaches float_value.
  return cue.is_object() && cue.contains(key) ? pyjson::float_value(cue[key]) : 0.0;
}

std::string mix_path_of(const Json& cue) {
  if (!cue.is_object()) throw RuntimeError(pyjson::not_subscriptable(cue));
  const auto it = cue.find("path");
  if (it == cue.end()) throw RuntimeError("'path'");
  return pytext::text_form(*it);
}

// With duration 0, start 1.5 and end 4 the slot is 2.5. The difference is not clamped, so an end
// before the start gives a negative slot.
double mix_slot_of(const Json& cue) {
  const Json& duration = member_or_null(cue, "duration");
  if (pyjson::truthy(duration)) return pyjson::float_value(duration);
  const double end = present_or_zero(cue, "end");
  const double start = present_or_zero(cue, "start");
  return end - start;
}

SubtitleSpan subtitle_span_of(const Json& cue) {
  const double start = present_or_zero(cue, "start");
  const Json& end = member_or_null(cue, "end");
  // Tests for null rather than truthiness, so an end of 0 is kept. A cue with start 5 and neither
  // end nor duration spans 5 to 7.
  if (!end.is_null()) return {start, pyjson::float_value(end)};
  const Json& duration = member_or_null(cue, "duration");
  return {start, start + (pyjson::truthy(duration) ? pyjson::float_value(duration) : 2.0)};
}

}  // namespace

CueAudio decode_cue_audio(const Json& cue) {
  CueAudio c;
  c.is_object = cue.is_object();
  c.type_name = pyjson::type_name(cue);
  const Json& text_value = member_or_null(cue, "text");
  if (pyjson::truthy(text_value)) c.subtitle_text = text::strip(pytext::text_form(text_value));
  // Wider than the truthiness test above: a text of 0 leaves subtitle_text empty but sets
  // plan_text to "0".
  if (!text_value.is_null() && !(text_value.is_string() && text_value.get_ref<const std::string&>().empty())) {
    c.plan_text = pytext::str(text_value);
  }
  const Json& path_value = member_or_null(cue, "path");
  if (path_value.is_string() && !path_value.get_ref<const std::string&>().empty()) {
    c.path = path_value.get<std::string>();
    c.absolute_path = paths::abspath(*c.path);
  }
  c.shown_path = pytext::str(path_value);
  c.mix_path = Decoded<std::string>::of([&] { return mix_path_of(cue); });
  const Json& start = member_or_null(cue, "start");
  c.mix_start = Decoded<double>::of([&] { return pyjson::truthy(start) ? pyjson::float_value(start) : 0.0; });
  c.mix_slot = Decoded<double>::of([&] { return mix_slot_of(cue); });
  c.subtitle_span = Decoded<SubtitleSpan>::of([&] { return subtitle_span_of(cue); });
  // Differs from mix_start for an empty list or object, which is 0 there but an error here.
  c.plan_start = Decoded<double>::of([&] { return counts_as_zero(start) ? 0.0 : pyjson::float_value(start); });
  c.plan_duration = lenient_number(member_or_null(cue, "duration"), false);
  c.plan_end = lenient_number(member_or_null(cue, "end"), true);
  return c;
}

CueList decode_cue_list(const Json& document) {
  CueList list;
  list.is_array = document.is_array();
  list.type_name = pyjson::type_name(document);
  if (!list.is_array) return list;
  list.cues.reserve(document.size());
  // Malformed elements get an entry too, so positions in cues match those in the document.
  for (const Json& cue : document) list.cues.push_back(decode_cue_audio(cue));
  return list;
}

}  // namespace tvl::alignment
