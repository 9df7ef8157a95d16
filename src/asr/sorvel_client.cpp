/*
 * Turns one audio file into subtitle cues through the cloud service. The audio is uploaded first,
 * and the resulting object key goes into a submit request that returns a task id. That id is
 * polled until the task succeeds or fails, and the utterances of its result are handed to the
 * re-segmentation. Each step needs the value returned by the one before, so the order is fixed.
 * Submit and status calls share one base address and bearer token, and problems leave as
 * exceptions.
 */
#include "asr/sorvel_client.hpp"

#include "asr/cloud_service.hpp"
#include "asr/private_upload.hpp"
#include "asr/records.hpp"
#include "asr/resegment.hpp"
#include "runtime/log_tee.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tvl::asr {

// "Talk.MP3" gives "mp3". Taking the base name first keeps a dot in a folder name from being read
// as an extension.
std::string sorvel_audio_format(const std::string& audio_path) {
  std::string ext = text::lower(paths::splitext(paths::basename(audio_path)).second);
  const std::size_t first = ext.find_first_not_of('.');
  // An extension that is empty or consists of dots has no such position; erasing all of it then
  // leads to the "m4a" default.
  ext.erase(0, first == std::string::npos ? ext.size() : first);
  return ext.empty() ? "m4a" : ext;
}

namespace {

Json submit_task(const std::string& base, const std::string& token, const std::string& object_key,
                 const std::string& audio_path, bool diarize, const UsageContext& usage) {
  http::Request request;
  request.method = "POST";
  request.url = base + "/auth/asr/sorvel/submit";
  request.headers = {bearer_header(token), {"Content-Type", "application/json"}};
  Json body = Json::object();
  body["object_key"] = object_key;
  body["format"] = sorvel_audio_format(audio_path);
  body["diarize"] = diarize;
  usage.add_to(body);
  request.set_json(body);
  request.timeout = http::Timeout::both(30.0);
  const http::Response response = http::send(request);
  // The HTTP status is checked before the body is parsed, so an error reply is reported as such
  // and not as bad JSON.
  raise_for_status(response, request.url);
  return reply_json(response);
}

Json poll_status(const std::string& base, const std::string& token, const std::string& task_id) {
  http::Request request;
  request.method = "GET";
  // Encoding keeps a "/" or "?" in the id from changing the path.
  request.url = base + "/auth/asr/sorvel/status/" + http::url_encode(task_id);
  request.headers = {bearer_header(token)};
  request.timeout = http::Timeout::both(15.0);
  const http::Response response = http::send(request);
  raise_for_status(response, request.url);
  return reply_json(response);
}

// The pointer refers into the reply and is valid only while that reply lives. A reply that is not
// an object counts as lacking the key, but a key holding null gives a non-null pointer.
const Json* member(const Json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

// The finished task's result, after polling until it succeeds.
Json wait_for_result(const std::string& base, const std::string& token, const std::string& task_id,
                     const RecognitionClock& clock) {
  for (int poll = 0; poll < SORVEL_MAX_POLLS; ++poll) {
    // The wait precedes each request, including the first, so running out of polls takes at least
    // 240 * 4 = 960 seconds.
    clock.sleep(SORVEL_POLL_INTERVAL_SECONDS);
    const Json reply = poll_status(base, token, task_id);
    const Json* status_value = member(reply, "status");
    // A missing status becomes empty text and, like any value other than the two tested below,
    // leads to another poll.
    const std::string status = status_value ? value_text(*status_value) : "";
    runtime::print_line("⌛ SorvelASR: " + text::one_line(status) + "...");
    if (status == "SUCCEEDED") {
      const Json* result = member(reply, "result");
      // The result is copied out because the reply ends with this iteration. An empty or missing
      // result becomes an empty object, which the caller reads as no utterances.
      return (result && pyjson::truthy(*result)) ? *result : Json::object();
    }
    if (status == "FAILED") {
      const Json* error = member(reply, "error");
      throw RuntimeError("SorvelASR task failed: " + (error ? value_text(*error) : std::string()));
    }
  }
  throw RuntimeError("SorvelASR polling timed out");
}

}  // namespace

namespace {

// Holds its own copy of the config, so the engine does not depend on the caller's object staying
// alive.
class SorvelEngine : public TranscriptionEngine {
 public:
  explicit SorvelEngine(const EngineConfig& config) : config_(config) {}
  Json transcribe(const std::string& audio_path) override;

 private:
  EngineConfig config_;
};

Json SorvelEngine::transcribe(const std::string& audio_path) {
  const std::string token = config_.token.value_or("");
  const bool diarize = config_.features.diarize;
  const std::string base = cloud_base_url();

  runtime::print_line("⬆️ SorvelASR: Uploading audio to private OSS...");
  const std::string object_key = upload_to_private_asr_oss(audio_path, token, "sorvel");
  runtime::print_line("✅ SorvelASR: Private OSS upload done.");

  runtime::print_line(std::string("🚀 SorvelASR: Submitting task via TVL cloud (diarize=") + (diarize ? "True" : "False") + ")...");
  const Json submitted = submit_task(base, token, object_key, audio_path, diarize, config_.usage);
  const Json* task = member(submitted, "task_id");
  // An id that is present but null or empty is refused as well, before any polling starts.
  if (!task || !pyjson::truthy(*task)) {
    throw RuntimeError("SorvelASR: no task_id in response: " + reply_text(submitted, 200));
  }
  const std::string task_id = value_text(*task);
  runtime::print_line("⌛ SorvelASR: Task " + text::one_line(task_id) + " submitted, polling...");

  const Json result = wait_for_result(base, token, task_id, config_.clock);
  Json utterances = Json::array();
  // Without the key the list stays empty, provided the result is an object. A null value is passed
  // on, and the re-segmentation loader takes it as no utterances, hence the array test in the
  // count below.
  if (const Json* found = member(result, "utterances")) utterances = *found;
  else if (!result.is_object()) throw RuntimeError("SorvelASR: result is not an object");
  const Json cues = _resegment_utterances(utterances);
  runtime::print_line("✅ SorvelASR: " + std::to_string(utterances.is_array() ? utterances.size() : 0) + " utterances → " +
             std::to_string(cues.size()) + " cues after re-segmentation.");
  return cues;
}

}  // namespace

std::unique_ptr<TranscriptionEngine> make_sorvel_engine(const EngineConfig& config) {
  return std::make_unique<SorvelEngine>(config);
}

}  // namespace tvl::asr
