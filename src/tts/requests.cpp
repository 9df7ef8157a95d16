/*
 * Turns the loosely typed values of decoded tasks into what callers need: numbers with a fitting
 * error, text, or the metering part of a request body. A cue time keeps its JSON scalar and is
 * converted on each read, so one value can pass one reading and throw in another. A task's shape
 * error travels with the record and is thrown when a reader asks for its group key.
 */
#include "tts/requests.hpp"

#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/py_text.hpp"
#include "platform/text.hpp"

namespace tvl::tts {

CueTime CueTime::given_as(Json scalar) {
  CueTime time;
  time.value_ = std::move(scalar);
  return time;
}

std::string CueTime::text() const { return pytext::text_form(value_); }

double CueTime::to_float() const {
  if (value_.is_number()) return value_.get<double>();
  if (value_.is_string()) {
    const std::string s = value_.get<std::string>();
    if (auto d = num::parse_py_float(s)) return *d;
    throw ValueError("could not convert string to float: " + text::py_repr(s));
  }
  throw ValueError(std::string("float() argument must be a string or a real number, not '") +
                   pyjson::type_name(value_) + "'");
}

std::optional<double> CueTime::loose_float() const { return pyjson::to_float(value_); }

double CueTime::reference_seconds(const char* what) const {
  if (value_.is_number() && !value_.is_boolean()) return value_.get<double>();
  if (value_.is_boolean()) return value_.get<bool>() ? 1.0 : 0.0;
  throw RuntimeError(std::string("reference cue ") + what + " is not a number: " + pyjson::dumps(value_));
}

std::string first_truthy(std::initializer_list<const GivenText*> values, const std::string& fallback) {
  for (const GivenText* v : values) {
    // The pointers are dereferenced unchecked, so none may be null.
    if (v->truthy) return v->form;
  }
  return fallback;
}

Json usage_request_payload(const UsageFields& usage, std::string_view stage) {
  Json payload = Json::object();
  // One id without the other yields an empty object, so no partial usage fields reach the body.
  if (!usage.video_id.truthy || !usage.run_id.truthy) return payload;
  payload["usage_video_id"] = usage.video_id.form;
  payload["usage_run_id"] = usage.run_id.form;
  if (usage.segment_id.truthy) payload["usage_segment_id"] = usage.segment_id.form;
  payload["usage_stage"] = usage.stage.truthy ? usage.stage.form : std::string(stage);
  if (usage.video_name.truthy) payload["usage_video_name"] = usage.video_name.form;
  // Tests for null, not for truth, so a duration of 0 is still sent.
  if (!usage.video_duration_sec.is_null()) payload["usage_video_duration_sec"] = usage.video_duration_sec;
  return payload;
}

void SynthesisTask::require_object() const {
  if (shape_error) throw RuntimeError(*shape_error);
}

std::optional<Json> SynthesisTask::index_value() const {
  // An index of 0 counts as a value because the test is for null: index 0 with original_index 7
  // gives 0.
  if (index && !index->is_null()) return *index;
  if (original_index && !original_index->is_null()) return *original_index;
  return std::nullopt;
}

const Json& SynthesisTask::group_key() const {
  require_object();
  return speaker_key;
}

const Json& ReferenceTask::group_key() const {
  if (shape_error) throw RuntimeError(*shape_error);
  return speaker_key;
}

ReferenceTask reference_of(const SynthesisTask& task) {
  // Initialised by position, so this list must follow the field order of ReferenceTask. The shape
  // error is copied here, not thrown.
  return ReferenceTask{task.shape_error, task.speaker_key, task.start, task.duration, task.end};
}

}  // namespace tvl::tts
