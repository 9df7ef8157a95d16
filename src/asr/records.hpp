#pragma once
// Records and tables shared by every recognition unit: the accepted source
// languages, the recognised cue, the usage context of the cloud requests and
// the time reader of the re-segmentation.
//
// Everything here is a pure function of its arguments or a constant table;
// nothing keeps state and everything may run on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/pyjson.hpp"

namespace tvl::asr {

// Accepted source languages, display name -> recognition language code, in
// the order the front end lists them (63 entries).
struct LanguageEntry {
  std::string_view name;
  std::string_view code;
};
extern const LanguageEntry LANGUAGE_MAP[63];

// The code of an exact, case-sensitive display name; none when the name is
// not in the table.
std::optional<std::string> language_code(std::string_view display_name);
// language_code() of a JSON value: none unless it is a text naming a key.
std::optional<std::string> language_code_of(const Json& display_name);

inline constexpr std::string_view ASR_SOURCE_LANGUAGE_ERROR =
    "ASR_SOURCE_LANGUAGE_INVALID: 未选择有效的源语言，请先选择原视频语言后再转录。";

// A recognised cue {"start", "end", "text", "speaker"}, keys in that order.
Json make_segment(Json start, Json end, std::string text, Json speaker);

// The usage context of the cloud requests: the metering members, each sent
// only when present. The handler decodes it from the request's usage options.
struct UsageContext {
  std::optional<std::string> video_id;
  std::optional<std::string> run_id;
  std::optional<std::string> stage;
  std::optional<std::string> video_name;
  Json video_duration_sec;  // as given; null: not sent
  // Sets usage_video_id, usage_run_id, usage_stage, usage_video_name and
  // usage_video_duration_sec, the present ones in that order, in a request
  // body. Never throws.
  void add_to(Json& body) const;
};

// The value as a float, at least 0.0 (0.0 also for NaN); 0.0 when it has no
// float conversion (null, non-numeric text, lists, objects).
double _non_negative_time(const Json& value);
double _non_negative_time(double value);

// Python str() of a decoded JSON value: a text as it is, numbers in Python's
// form, True/False, None; lists and objects as Python prints them.
std::string value_text(const Json& value);

// The speaker of a Sorvel cue: the integer value of a non-empty text made only
// of decimal digits (any Nd digits, "03" -> 3), else the value as received.
Json speaker_value(const Json& raw);

}  // namespace tvl::asr
