#pragma once
// The typed records of a synthesis request, as the handlers decode them from
// the command line and the batch manifest: one SynthesisTask per manifest
// task, one ReferenceTask per reference cue, and the usage fields of the
// metering service. The decoders (main/tts_requests.hpp) hold the reading
// rules; the code below them reads these records, never the manifest's JSON.
//
// A manifest entry is read the way the front end's scripts read it, so a
// record keeps what those readings need: a text value keeps its text form
// and its truth; an index keeps the JSON scalar as given (it is echoed into
// result records), a cue time keeps it behind the readings of CueTime. An
// entry that is no object decodes into a record that carries the error of
// reading it, raised only when a reader first reaches one of its fields.
//
// Plain values: no state, no locks.
#include <optional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::tts {

// A value given where a text is expected.
struct GivenText {
  bool present = false;  // the key was there (even with null)
  bool is_null = true;   // absent or null
  bool truthy = false;   // Python truth of the value
  std::string form;      // Python's str() of the value ("None" for null)

  // The text form, or "" for an absent or null value.
  std::string or_empty() const { return is_null ? std::string() : form; }
  // The text form of a true value, else `fallback`.
  std::string if_truthy(const std::string& fallback) const { return truthy ? form : fallback; }
};

// A cue time as the manifest or the command line gave it: seconds as a
// number or numeric text, or nothing. Each reader reads it its own way, and
// meets the error of its reading only when it reads.
class CueTime {
 public:
  CueTime() = default;  // not given
  CueTime(double seconds) : value_(seconds) {}
  // A scalar as given (what the decoders pass; null: not given).
  static CueTime given_as(Json scalar);

  bool given() const { return !value_.is_null(); }
  // A JSON number (never a truth value), and its value.
  bool is_number() const { return value_.is_number(); }
  double number() const { return value_.get<double>(); }
  // Python's str(): what a command line gets ("12.5", "3", "abc").
  std::string text() const;
  // Python's float() of a number or numeric text; throws ValueError
  // ("could not convert string to float: 'abc'", "float() argument must be
  // a string or a real number, not 'list'").
  double to_float() const;
  // The local service's reading: a number, a truth value or numeric text.
  std::optional<double> loose_float() const;
  // The speaker clips' reading: a number, or a truth value as 1 or 0;
  // throws RuntimeError("reference cue <what> is not a number: <JSON>").
  double reference_seconds(const char* what) const;

 private:
  Json value_;
};

// The first true one of the values, as text, else `fallback`.
std::string first_truthy(std::initializer_list<const GivenText*> values, const std::string& fallback);

// The metering fields of a request body.
struct UsageFields {
  GivenText video_id, run_id, segment_id, stage, video_name;
  Json video_duration_sec;  // as given; null: not sent
};

// The usage fields of the request body: empty unless both ids are non-empty;
// then the ids as text, usage_stage (the field, else `stage`), the video name
// when non-empty and the duration as given when not null.
Json usage_request_payload(const UsageFields& usage, std::string_view stage = "tts");

// One synthesis task of a manifest.
struct SynthesisTask {
  // The error of reading an entry that is no object ("'int' object has no
  // attribute 'get'"); every field is then absent.
  std::optional<std::string> shape_error;
  std::optional<Json> index;           // "index" when present (may be null)
  std::optional<Json> original_index;  // "original_index" when present
  GivenText text, output_path, path, language, prompt_text, usage_segment_id;
  GivenText speaker;  // its text form names the speaker in log lines
  Json speaker_key;   // speaker_group_key of "speaker"
  CueTime start, duration, end;

  bool is_object() const { return !shape_error; }
  // Throws RuntimeError(shape_error) for an entry that is no object.
  void require_object() const;
  // "index", else "original_index", where null counts as absent; none when
  // neither holds a value.
  std::optional<Json> index_value() const;
  // The grouping key of the task's speaker; throws like require_object.
  const Json& group_key() const;
};

// One reference cue of a manifest (a speaker's stretch of the source).
struct ReferenceTask {
  std::optional<std::string> shape_error;  // as in SynthesisTask
  Json speaker_key;                        // speaker_group_key of "speaker"
  CueTime start, duration, end;

  const Json& group_key() const;  // throws RuntimeError(shape_error)
};

// A synthesis task read as a reference cue (when a manifest has no
// reference list, the tasks are the pool).
ReferenceTask reference_of(const SynthesisTask& task);

}  // namespace tvl::tts
