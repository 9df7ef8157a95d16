/*
 * Turns a list of synthesis tasks into one JSON record each and sums the records up in an answer.
 * The pool calls LocalCues with a position, which leads to local_batch_worker; that builds a
 * single request from the task and the batch defaults, runs it, and converts an exception into a
 * failure record. Workers share the configuration and the request by const reference and write to
 * neither. Records are put back in task order by position, and local_batch_answer relies on that
 * order when it takes its error from the first one.
 */
#include "local_workflows/batch_synthesis.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "media/time_stretch.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "providers/local/errors.hpp"
#include "providers/local/json_text.hpp"
#include "local_workflows/single_synthesis.hpp"
#include "tts/batch_pool.hpp"
#include "tts/engine.hpp"

namespace tvl::local_workflows {
namespace {

// float() of a task time; a time without one is an error of the task.
double task_number(const tts::CueTime& value, const char* key) {
  const std::optional<double> number = value.loose_float();
  if (!number) throw ValueError(std::string("could not convert ") + key + " to float");
  return *number;
}


// {"index": index} followed by the keys of the error's local result.
Json failure_record(const Json& index, const std::exception_ptr& error) {
  Json record = Json::object();
  // Set before the copy, so a key of the same name in the error's result would replace it.
  record["index"] = index;
  const Json result = providers::local::local_error_result(error);
  for (auto it = result.begin(); it != result.end(); ++it) record[it.key()] = it.value();
  return record;
}

struct TaskFields {
  Json index;
  std::string output_path;
};

// The index is the task's own, else its original one, else the position in the batch. It also goes
// into the fallback file name, which is used when neither output_path nor path holds a usable
// value.
TaskFields task_fields(const LocalBatchTtsRequest& request, std::size_t position, const tts::SynthesisTask& task) {
  TaskFields fields;
  if (task.index) {
    fields.index = *task.index;
  } else if (task.original_index) {
    fields.index = *task.original_index;
  } else {
    fields.index = position;
  }
  const std::string fallback = paths::join(request.output_dir, "dub_" + providers::local::json_text_form(fields.index) + ".wav");
  fields.output_path = tts::first_truthy({&task.output_path, &task.path}, fallback);
  return fields;
}

LocalSingleTtsRequest single_request(const LocalBatchTtsRequest& request, const tts::SynthesisTask& task,
                                     const std::string& output_path) {
  LocalSingleTtsRequest single;
  single.text = task.text.if_truthy("");
  single.output_path = output_path;
  single.language = task.language.if_truthy(request.default_language);
  single.input_path = request.input_path;
  const bool has_start = task.start.given();
  if (has_start) single.start = task_number(task.start, "start");
  // A given duration wins over the end time. Otherwise start 12.5 and end 15 give 2.5. An end that
  // is not a number leaves the duration unset, and the single synthesis then refuses the task
  // unless a fixed reference is there; a bad start or duration throws instead.
  if (task.duration.given()) {
    single.duration = task_number(task.duration, "duration");
  } else if (has_start && task.end.given()) {
    const std::optional<double> e = task.end.loose_float();
    const std::optional<double> s = task.start.loose_float();
    if (e && s) single.duration = *e - *s;
  }
  const bool fixed = request.fixed_reference_audio && !request.fixed_reference_audio->empty();
  // The task's prompt text describes the task's own stretch of audio, so it is dropped when a
  // fixed clip takes the place of that stretch.
  single.prompt_text = fixed ? "" : task.prompt_text.if_truthy("");
  single.fixed_reference_audio = request.fixed_reference_audio;
  return single;
}

}  // namespace

Json local_batch_worker(const providers::local::LocalProviderConfig& config, const LocalBatchTtsRequest& request, std::size_t position,
                        const tts::SynthesisTask& task) {
  // Checked before any field of the task is read. This early return also bypasses the progress tag
  // added at the end.
  if (!task.is_object()) {
    Json record = Json::object();
    record["success"] = false;
    record["index"] = position;
    record["code"] = providers::local::LOCAL_INPUT_INVALID;
    record["error_code"] = providers::local::LOCAL_INPUT_INVALID;
    record["error"] = "配音条目格式无效。";
    return record;
  }
  // Worked out ahead of the try block because the catch branch needs the index for its record.
  const TaskFields fields = task_fields(request, position, task);
  Json record;
  try {
    run_local_single_tts(config, single_request(request, task, fields.output_path));
    record = Json::object();
    record["success"] = true;
    record["index"] = fields.index;
    record["audio_path"] = fields.output_path;
    // Still inside the try block: an exception while measuring makes the task a failure even
    // though its audio was written. An unknown duration is reported as null and remains a success.
    const std::optional<double> duration = media::get_audio_duration(fields.output_path);
    record["duration"] = duration ? Json(*duration) : Json(nullptr);
  } catch (...) {
    // Replaces the whole record, so a "success": true set before the exception does not survive.
    record = failure_record(fields.index, std::current_exception());
  }
  if (!request.progress_tag.empty()) record["tag"] = request.progress_tag;
  return record;
}

namespace {

// The local cues for the batch runner: each task as one local cue; a cue
// whose work failed anyway is {"index": position} with its error's keys.
class LocalCues final : public tts::CueWork {
 public:
  LocalCues(const providers::local::LocalProviderConfig& config, const LocalBatchTtsRequest& request)
      : config_(config), request_(request) {}

  Json run(std::size_t position) override {
    return local_batch_worker(config_, request_, position, request_.tasks[position]);
  }
  // Reached by errors that escape the worker, such as one from task_fields, where no task index is
  // at hand; hence the plain position.
  Json failed(std::size_t position, const std::exception_ptr& error) override {
    return failure_record(position, error);
  }

 private:
  // Both are borrowed; run_local_batch_tts keeps them alive until the pool has returned.
  const providers::local::LocalProviderConfig& config_;
  const LocalBatchTtsRequest& request_;
};

}  // namespace

Json run_local_batch_tts(const providers::local::LocalProviderConfig& config, const LocalBatchTtsRequest& request) {
  fs::make_dirs(request.output_dir);
  const std::size_t total = request.tasks.size();
  if (total == 0) return Json::array();

  // Serves to look up the batch policy here; each task makes its own engine in
  // run_local_single_tts.
  const tts::SynthesisConfig engine_config{std::nullopt,
                                           std::make_shared<const providers::local::LocalProviderConfig>(config)};
  tts::CuePool pool;
  pool.total = total;
  pool.policy = tts::batch_policy_of(engine_config);
  pool.workers = tts::requested_pool_workers(pool.policy, total, 1);
  LocalCues cues(config, request);
  std::vector<Json> records(total);
  // The position decides the slot, so a cue for position 2 lands in records[2] whatever its place
  // in the pool's result.
  for (tts::FinishedCue& cue : tts::run_cue_pool(pool, cues)) records[cue.position] = std::move(cue.record);

  Json results = Json::array();
  for (Json& record : records) results.push_back(std::move(record));
  return results;
}

Json local_batch_answer(Json results) {
  std::size_t successes = 0;
  for (const Json& r : results) {
    // Counts a boolean true and nothing else; a missing member or a number 1 is not a success.
    const Json* s = r.is_object() ? providers::local::json_member(r, "success") : nullptr;
    if (s && s->is_boolean() && s->get<bool>()) ++successes;
  }
  const std::size_t total = results.size();
  Json answer = Json::object();
  answer["success"] = successes > 0;
  // Copied rather than moved, since results[0] is read further down.
  answer["results"] = results;
  answer["success_count"] = successes;
  answer["total"] = total;
  if (successes > 0) return answer;
  // Has to come before results[0], which does not exist for an empty batch.
  if (total == 0) {
    answer["error"] = "All TTS segments failed.";
    return answer;
  }
  const Json& first = results[0];
  const Json* error = first.is_object() ? providers::local::json_member(first, "error") : nullptr;
  const std::string text = error && error->is_string() ? error->get<std::string>() : "";
  answer["error"] = text.empty() ? std::string("本地批量配音全部失败。") : text;
  for (const char* key : {"code", "error_code", "user_detail", "http_status"}) {
    const Json* value = first.is_object() ? providers::local::json_member(first, key) : nullptr;
    if (value && !value->is_null()) answer[key] = *value;
  }
  return answer;
}

}  // namespace tvl::local_workflows
