/*
 * Builds the typed synthesis requests from command-line options and, for batches, from a JSON
 * manifest. A batch goes from file to text to JSON, then through the manifest check, and then
 * entry by entry into task records. Cloud and local mode share the manifest check and the task
 * decoder but read the file and report errors in their own ways. An entry of the wrong shape is
 * recorded in its task, while a bad manifest is thrown.
 */
#include "main/tts_requests.hpp"

#include <system_error>

#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/py_text.hpp"
#include "platform/text.hpp"
#include "providers/local/errors.hpp"
#include "tts/contracts.hpp"
#include "tts/speaker_refs.hpp"

namespace tvl::main {
namespace {

// Returns a shared null for an absent key or a non-object, so callers need no check of their own.
// They can't tell absent from null this way; present_member keeps that difference.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// The caller must already know that the value is an object, as decode_synthesis_task does by
// returning early otherwise.
std::optional<Json> present_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return *it;
}

// What reading an entry that is no object raises.
std::string shape_error(const Json& entry) {
  return std::string("'") + pyjson::type_name(entry) + "' object has no attribute 'get'";
}

// An outside path made absolute once (an empty or absent one as it is).
std::optional<std::string> absolute(const std::optional<std::string>& path) {
  if (!path || path->empty()) return path;
  return paths::abspath(*path);
}

// The --ref manifest, read whole as UTF-8 text and decoded as JSON.
Json read_manifest(const std::optional<std::string>& ref) {
  // The order of checks decides the error: a missing option first, then file errors as
  // RuntimeError, then bad UTF-8, and last whatever the JSON parser throws.
  if (!ref) throw ValueError("expected str, bytes or os.PathLike object, not NoneType");
  std::string raw;
  try {
    fs::checked_input_path(*ref);  // a FIFO or a folder is refused at once
    raw = fs::read_file(*ref);
  } catch (const std::system_error& e) {
    throw RuntimeError(os_error_text(e, *ref));
  }
  if (const auto bad = text::utf8_decode_error_text(raw)) throw ValueError(*bad);
  return pyjson::loads(raw);
}

// The local mode's reading of the same manifest.
Json read_local_manifest(const std::optional<std::string>& ref) {
  if (!ref) throw ValueError("generate_batch_tts needs --ref");
  // File errors are not converted here, unlike in read_manifest, so a std::system_error reaches
  // the caller as it is.
  fs::checked_input_path(*ref);
  const std::string bytes = fs::read_file(*ref);
  if (!text::is_valid_utf8(bytes)) throw ValueError("The batch manifest is not UTF-8 text");
  return pyjson::loads(bytes);
}

}  // namespace

// Accepts two layouts: a bare array, which is the synthesis list with no reference list, and a
// versioned object, which carries both.
ManifestTasks parse_batch_tts_manifest(const Json& payload) {
  if (payload.is_array()) return ManifestTasks{payload, std::nullopt};
  if (!payload.is_object()) throw ValueError("Batch TTS manifest must be an array or object");
  const auto version = payload.find("schemaVersion");
  // Numerically equal to 2: 2 and 2.0 pass; text, booleans and null do not.
  const bool version_ok = version != payload.end() && version->is_number() && !version->is_boolean() &&
                          version->get<double>() == static_cast<double>(tts::BATCH_TTS_MANIFEST_VERSION);
  if (!version_ok) throw ValueError("Unsupported batch TTS manifest version");
  const auto synthesis = payload.find("synthesisTasks");
  const auto reference = payload.find("referenceTasks");
  // Both lists must be present in an object manifest, though either may be empty. Leaving out
  // "referenceTasks" is an error, not a short form for an empty list.
  if (synthesis == payload.end() || reference == payload.end() || !synthesis->is_array() ||
      !reference->is_array()) {
    throw ValueError("Invalid batch TTS manifest task lists");
  }
  return ManifestTasks{*synthesis, *reference};
}

// Records how a value was given as well as its text, so later code can tell an absent key from a
// null one: both set is_null, but only the null one sets present.
tts::GivenText given_text(const Json& object, const char* key) {
  tts::GivenText text;
  if (!object.is_object()) {
    text.form = "None";
    return text;
  }
  auto it = object.find(key);
  text.present = it != object.end();
  // The conditional yields a temporary, and binding it to a const reference keeps it alive until
  // the function returns.
  const Json& value = text.present ? *it : Json();
  text.is_null = value.is_null();
  text.truthy = pyjson::truthy(value);
  text.form = pytext::text_form(value);
  return text;
}

tts::SynthesisTask decode_synthesis_task(const Json& entry) {
  tts::SynthesisTask task;
  // Set before the shape check so that a task for a non-object entry also has a speaker form. For
  // objects it is overwritten below.
  task.speaker.form = "None";
  if (!entry.is_object()) {
    task.shape_error = shape_error(entry);
    return task;
  }
  // Both indexes stay optional JSON values: absent gives nullopt, while an explicit null is kept
  // as null.
  task.index = present_member(entry, "index");
  task.original_index = present_member(entry, "original_index");
  task.text = given_text(entry, "text");
  task.output_path = given_text(entry, "output_path");
  task.path = given_text(entry, "path");
  task.language = given_text(entry, "language");
  task.prompt_text = given_text(entry, "prompt_text");
  task.usage_segment_id = given_text(entry, "usage_segment_id");
  task.speaker = given_text(entry, "speaker");
  // The speaker is stored twice, as the given text and as the grouping key. Reference tasks get
  // their key from the same function, so the two kinds of task can be matched.
  task.speaker_key = tts::speaker_group_key(member(entry, "speaker"));
  task.start = tts::CueTime::given_as(member(entry, "start"));
  task.duration = tts::CueTime::given_as(member(entry, "duration"));
  task.end = tts::CueTime::given_as(member(entry, "end"));
  return task;
}

std::vector<tts::SynthesisTask> decode_synthesis_tasks(const Json& entries) {
  std::vector<tts::SynthesisTask> tasks;
  if (!entries.is_array()) return tasks;
  // Bad entries are not dropped: each one yields a task, so a task's place in the vector equals
  // its place in the manifest.
  for (const Json& entry : entries) tasks.push_back(decode_synthesis_task(entry));
  return tasks;
}

// Follows the same shape rule as decode_synthesis_task but keeps only the speaker key and the
// times.
tts::ReferenceTask decode_reference_task(const Json& entry) {
  tts::ReferenceTask task;
  if (!entry.is_object()) {
    task.shape_error = shape_error(entry);
    return task;
  }
  task.speaker_key = tts::speaker_group_key(member(entry, "speaker"));
  task.start = tts::CueTime::given_as(member(entry, "start"));
  task.duration = tts::CueTime::given_as(member(entry, "duration"));
  task.end = tts::CueTime::given_as(member(entry, "end"));
  return task;
}

std::vector<tts::ReferenceTask> decode_reference_tasks(const Json& entries) {
  std::vector<tts::ReferenceTask> tasks;
  if (!entries.is_array()) return tasks;
  for (const Json& entry : entries) tasks.push_back(decode_reference_task(entry));
  return tasks;
}

// Expects the "usage_" keys at the top level of the object. The single and batch decoders both
// come through here, so a new usage field needs to be read in this one place.
tts::UsageFields decode_usage_fields(const Json& options) {
  tts::UsageFields usage;
  usage.video_id = given_text(options, "usage_video_id");
  usage.run_id = given_text(options, "usage_run_id");
  usage.segment_id = given_text(options, "usage_segment_id");
  usage.stage = given_text(options, "usage_stage");
  usage.video_name = given_text(options, "usage_video_name");
  usage.video_duration_sec = member(options, "usage_video_duration_sec");
  return usage;
}

tts::BatchOptions decode_batch_options(const Json& options) {
  tts::BatchOptions batch;
  batch.language = given_text(options, "language");
  batch.progress_tag = given_text(options, "progress_tag");
  batch.force_serial_tts = pyjson::truthy(member(options, "force_serial_tts"));
  batch.prompt_text = given_text(options, "prompt_text");
  batch.reference_text = given_text(options, "reference_text");
  batch.usage = decode_usage_fields(options);
  return batch;
}

tts::TtsRequest decode_single_tts_request(const Options& options) {
  tts::TtsRequest request;
  request.text = options.text.value_or("");
  request.output_path = options.output.value_or("");
  request.service = options.tts_service;
  request.language = options.lang;
  // Start and duration are assigned only when given, so the defaults of TtsRequest stay in force
  // otherwise.
  if (options.start) request.start = *options.start;
  if (options.duration) request.duration = *options.duration;
  request.original_video_path = absolute(options.input);
  request.fixed_reference_audio = absolute(options.fixed_reference_audio);
  request.raise_reference_too_short_after_retry = true;
  // An empty prompt text is treated as not given and leaves the request's field unset by this
  // function.
  if (options.prompt_text && !options.prompt_text->empty()) request.prompt_text = options.prompt_text;
  // The options are written into a JSON object and read straight back, so that usage fields get
  // the same present, null and truthy marks as in batch mode.
  Json usage = Json::object();
  put_usage_fields(usage, options, true);
  request.usage = decode_usage_fields(usage);
  return request;
}

tts::BatchRequest decode_batch_tts_request(const Options& options) {
  // Comes first, so a bad manifest throws before any other option is processed.
  const ManifestTasks manifest = parse_batch_tts_manifest(read_manifest(options.ref));
  tts::BatchRequest request;
  request.tasks = decode_synthesis_tasks(manifest.synthesis_tasks);
  // For a bare array the field is left alone, which differs from an object manifest with an empty
  // list, where an empty vector is assigned.
  if (manifest.reference_tasks) request.reference_tasks = decode_reference_tasks(*manifest.reference_tasks);
  request.input_path = absolute(options.input);
  request.output_dir = options.output;
  request.service = options.tts_service;
  request.batch_size = options.batch_size;
  request.fixed_reference_audio = absolute(options.fixed_reference_audio);
  // Collects the batch-wide options under the key names that decode_batch_options reads. A key
  // renamed here but not there would be taken as absent without an error.
  Json o = Json::object();
  o["language"] = option_json(options.lang);
  o["force_serial_tts"] = option_true(options.force_serial_tts);
  put_usage_fields(o, options, false);
  o["progress_tag"] = options.progress_tag;
  request.options = decode_batch_options(o);
  return request;
}

local_workflows::LocalSingleTtsRequest decode_local_single_tts_request(const Options& options) {
  // Only the output is mandatory. Missing text or language becomes "", and start and duration stay
  // optional.
  if (!options.output) throw ValueError("generate_single_tts needs --output");
  local_workflows::LocalSingleTtsRequest request;
  request.text = options.text.value_or("");
  request.output_path = *options.output;
  request.language = options.lang.value_or("");
  request.input_path = absolute(options.input);
  request.start = options.start;
  request.duration = options.duration;
  const bool fixed = options.fixed_reference_audio && !options.fixed_reference_audio->empty();
  // The prompt text is dropped when a fixed reference is given. With an empty
  // --fixed_reference_audio, fixed is false and the prompt text is kept.
  request.prompt_text = fixed ? "" : options.prompt_text.value_or("");
  request.fixed_reference_audio = options.fixed_reference_audio;
  return request;
}

std::vector<tts::SynthesisTask> decode_local_batch_tasks(const Json& tasks) {
  // Refuses a non-array with a coded local error, where decode_synthesis_tasks alone would return
  // an empty list.
  if (!tasks.is_array()) throw providers::local::LocalProviderError(providers::local::LOCAL_INPUT_INVALID, "本地批量配音清单格式无效。");
  return decode_synthesis_tasks(tasks);
}

local_workflows::LocalBatchTtsRequest decode_local_batch_tts_request(const Options& options) {
  // Only the synthesis tasks are used below, yet an object manifest must still carry a
  // "referenceTasks" array to pass the shared check.
  const ManifestTasks manifest = parse_batch_tts_manifest(read_local_manifest(options.ref));
  local_workflows::LocalBatchTtsRequest request;
  request.tasks = decode_local_batch_tasks(manifest.synthesis_tasks);
  request.input_path = absolute(options.input);
  request.output_dir = options.output.value_or("");
  request.default_language = options.lang.value_or("");
  request.progress_tag = options.progress_tag;
  request.fixed_reference_audio = options.fixed_reference_audio;
  return request;
}

}  // namespace tvl::main
