/*
 * Converts loosely typed values into the forms recognition works with: language names to codes,
 * cue parts to JSON objects, times to non-negative floats and digit texts to integers. Input that
 * does not convert raises no error in the readers here; it gives no code, 0.0 or the value as
 * received. make_segment stores what it is given, so rounding and conversion have to happen before
 * it is called.
 */
#include "asr/records.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/numbers.hpp"
#include "platform/py_text.hpp"
#include "platform/text.hpp"

namespace tvl::asr {

// The size must change together with the rows and the header. If a row were removed but 63 kept,
// the last entry would be empty and language_code("") would find it and return an empty code.
const LanguageEntry LANGUAGE_MAP[63] = {
    {"Chinese (Mandarin, Mainland)", "zh-CN"},
    {"Chinese (Cantonese, Hong Kong)", "zh-HK"},
    {"Chinese (Traditional, Taiwan)", "zh-TW"},
    {"English", "en"},
    {"English (Australia)", "en-AU"},
    {"English (India)", "en-IN"},
    {"English (New Zealand)", "en-NZ"},
    {"English (United Kingdom)", "en-GB"},
    {"Japanese", "ja"},
    {"Korean", "ko"},
    {"French", "fr"},
    {"French (Canada)", "fr-CA"},
    {"German", "de"},
    {"German (Switzerland)", "de-CH"},
    {"Spanish", "es"},
    {"Spanish (Latin America)", "es-419"},
    {"Portuguese", "pt"},
    {"Portuguese (Brazil)", "pt-BR"},
    {"Portuguese (Portugal)", "pt-PT"},
    {"Russian", "ru"},
    {"Italian", "it"},
    {"Arabic", "ar"},
    {"Belarusian", "be"},
    {"Bengali", "bn"},
    {"Bosnian", "bs"},
    {"Bulgarian", "bg"},
    {"Catalan", "ca"},
    {"Croatian", "hr"},
    {"Czech", "cs"},
    {"Danish", "da"},
    {"Dutch", "nl"},
    {"Dutch (Belgium)", "nl-BE"},
    {"Estonian", "et"},
    {"Finnish", "fi"},
    {"Hebrew", "he"},
    {"Hindi", "hi"},
    {"Hindi (Latin)", "hi-Latn"},
    {"Hungarian", "hu"},
    {"Indonesian", "id"},
    {"Kannada", "kn"},
    {"Latvian", "lv"},
    {"Lithuanian", "lt"},
    {"Macedonian", "mk"},
    {"Malay", "ms"},
    {"Marathi", "mr"},
    {"Modern Greek", "el"},
    {"Norwegian", "no"},
    {"Persian", "fa"},
    {"Polish", "pl"},
    {"Romanian", "ro"},
    {"Serbian", "sr"},
    {"Slovak", "sk"},
    {"Slovenian", "sl"},
    {"Swedish", "sv"},
    {"Tagalog", "tl"},
    {"Tamasheq", "tmh"},
    {"Tamil", "ta"},
    {"Telugu", "te"},
    {"Thai", "th"},
    {"Turkish", "tr"},
    {"Ukrainian", "uk"},
    {"Urdu", "ur"},
    {"Vietnamese", "vi"},
};

std::optional<std::string> language_code(std::string_view display_name) {
  for (const auto& entry : LANGUAGE_MAP) {
    if (entry.name == display_name) return std::string(entry.code);
  }
  return std::nullopt;
}

std::optional<std::string> language_code_of(const Json& display_name) {
  if (!display_name.is_string()) return std::nullopt;
  return language_code(display_name.get_ref<const std::string&>());
}

Json make_segment(Json start, Json end, std::string text, Json speaker) {
  Json seg = Json::object();
  // The four keys are distinct: append without the key lookups of operator[].
  auto& members = seg.get_ref<Json::object_t&>();
  // Appending skips the duplicate check, so a key added here must differ from those already
  // present.
  members.reserve(4);
  members.emplace_back("start", std::move(start));
  members.emplace_back("end", std::move(end));
  members.emplace_back("text", std::move(text));
  members.emplace_back("speaker", std::move(speaker));
  return seg;
}

// A member that is present but empty is still sent; only an absent one is left out.
void UsageContext::add_to(Json& body) const {
  if (video_id) body["usage_video_id"] = *video_id;
  if (run_id) body["usage_run_id"] = *run_id;
  if (stage) body["usage_stage"] = *stage;
  if (video_name) body["usage_video_name"] = *video_name;
  if (!video_duration_sec.is_null()) body["usage_video_duration_sec"] = video_duration_sec;
}

// NaN fails the comparison and so takes the 0.0 branch, while positive infinity passes through.
double _non_negative_time(double value) { return value > 0.0 ? value : 0.0; }

double _non_negative_time(const Json& value) {
  // Booleans count as 1.0 and 0.0, as in Python's float().
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return _non_negative_time(value.get<double>());
  if (value.is_string()) {
    auto parsed = num::parse_py_float(value.get_ref<const std::string&>());
    return parsed ? _non_negative_time(*parsed) : 0.0;
  }
  return 0.0;
}

std::string value_text(const Json& value) { return pytext::str(value); }

Json speaker_value(const Json& raw) {
  if (!raw.is_string()) return raw;
  const std::u32string digits = text::to_u32(raw.get_ref<const std::string&>());
  if (digits.empty()) return raw;
  std::uint64_t value = 0;
  for (char32_t c : digits) {
    const int d = text::unicode_decimal_value(c);
    // One character that is not a decimal digit, such as a sign, space or point, returns the whole
    // text untouched: "-1" stays "-1".
    if (d < 0) return raw;
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly the 64-bit maximum and is accepted, but for a 6 the bound drops to
    // 1844674407370955160 and the text is returned as received.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / 10) return raw;
    value = value * 10 + static_cast<unsigned>(d);
  }
  // Values that fit are stored as signed integers; only larger ones stay unsigned.
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

}  // namespace tvl::asr
