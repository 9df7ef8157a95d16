/*
 * Runs speech synthesis for one cue or a batch and shapes the outcome as JSON. The two handlers
 * choose the path: with state.local_config set the local branch answers, otherwise the cloud
 * action does. In each case the options are first decoded into a typed request, the engine runs,
 * and the answer is stored in state.result. Selected synthesis errors become coded results, and
 * others pass to the caller.
 */
#include "main/tts_actions.hpp"

#include <optional>
#include <string>

#include "main/tts_requests.hpp"
#include "media/time_stretch.hpp"
#include "platform/errors.hpp"
#include "tts/batch.hpp"
#include "tts/contracts.hpp"
#include "tts/single.hpp"
#include "local_workflows/batch_synthesis.hpp"
#include "local_workflows/single_synthesis.hpp"
#include "providers/local/config.hpp"
#include "providers/local/errors.hpp"

namespace tvl::main {
namespace {

Json coded_failure(const std::string& code, const std::string& error) {
  Json result = Json::object();
  result["success"] = false;
  result["code"] = code;
  result["error"] = error;
  return result;
}

// The local-provider branches: the envelope's service behind the same
// requests, answered in that mode's coded form.
void local_single_tts(const Options& options, RunState& state) {
  const providers::local::LocalProviderConfig& config = *state.local_config;
  // Decoding happens outside the try block, so a missing --output is thrown to the caller rather
  // than turned into a local error result.
  const local_workflows::LocalSingleTtsRequest request = decode_local_single_tts_request(options);
  try {
    local_workflows::run_local_single_tts(config, request);
  } catch (const providers::local::LocalProviderError& e) {
    state.result = e.to_result();
    return;
  }
  // Reached only when no LocalProviderError was thrown. The length is measured from the output
  // file, and no measurement is reported as null, not as a failure.
  const std::optional<double> duration = media::get_audio_duration(request.output_path);
  Json result = Json::object();
  result["success"] = true;
  result["audio_path"] = request.output_path;
  result["duration"] = duration ? Json(*duration) : Json(nullptr);
  state.result = std::move(result);
}

void local_batch_tts(const Options& options, RunState& state) {
  const providers::local::LocalProviderConfig& config = *state.local_config;
  const local_workflows::LocalBatchTtsRequest request = decode_local_batch_tts_request(options);
  state.result = local_workflows::local_batch_answer(local_workflows::run_local_batch_tts(config, request));
}

}  // namespace

Json action_generate_single_tts(const Options& options) {
  const tts::TtsRequest request = decode_single_tts_request(options);
  bool synthesised = false;
  try {
    // A false return and an exception are different outcomes: false leads to a bare {"success":
    // false}, while the exceptions caught below add a code and a message.
    synthesised = tts::run_tts(request);
  } catch (const tts::QuotaExceededError& e) {
    const std::string message = e.what();
    // An empty exception message would leave the user without an explanation, so the default quota
    // text takes its place.
    return coded_failure("QUOTA_EXCEEDED", message.empty() ? tts::DEFAULT_QUOTA_MESSAGE : message);
  } catch (const tts::ReferenceRejectedTooShortAfterRetryError&) {
    return coded_failure(tts::CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE,
                         tts::CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR);
  } catch (const tts::FixedReferenceAudioRejectedError&) {
    return coded_failure(tts::FIXED_REFERENCE_AUDIO_REJECTED_CODE, tts::FIXED_REFERENCE_AUDIO_REJECTED_ERROR);
  } catch (const tts::FixedReferenceAudioInvalidError&) {
    return coded_failure(tts::FIXED_REFERENCE_AUDIO_INVALID_CODE, tts::FIXED_REFERENCE_AUDIO_INVALID_ERROR);
  }
  Json result = Json::object();
  result["success"] = synthesised;
  if (!synthesised) return result;
  result["audio_path"] = request.output_path;
  const std::optional<double> duration = media::get_audio_duration(request.output_path);
  result["duration"] = duration ? Json(*duration) : Json(nullptr);
  return result;
}

Json action_generate_batch_tts(const Options& options) {
  const tts::BatchRequest request = decode_batch_tts_request(options);
  Json results = Json::array();
  // The records are moved, not copied, into the array in the order the engine returned them.
  for (Json& record : tts::run_batch_tts(request)) results.push_back(std::move(record));
  return batch_answer(std::move(results));
}

// One success is enough for the batch to succeed. With three results, two successful and one
// carrying QUOTA_EXCEEDED, the answer has success true, success_count 2, total 3 and the quota
// code, but no error text.
Json batch_answer(Json results) {
  std::size_t successes = 0;
  bool quota = false;
  for (const Json& r : results) {
    if (r.is_object()) {
      auto s = r.find("success");
      // Only a real boolean true counts. A result with 1 or "true", or one that is no object, adds
      // to the total but not to the successes.
      if (s != r.end() && s->is_boolean() && s->get<bool>()) ++successes;
      auto c = r.find("code");
      if (c != r.end() && c->is_string() && c->get<std::string>() == "QUOTA_EXCEEDED") quota = true;
    }
  }
  // Must be read before the results are moved into the answer below.
  const std::size_t total = results.size();
  Json answer = Json::object();
  answer["success"] = successes > 0;
  answer["results"] = std::move(results);
  answer["success_count"] = successes;
  answer["total"] = total;
  if (successes == 0) answer["error"] = "All TTS segments failed.";
  if (quota) {
    answer["code"] = "QUOTA_EXCEEDED";
    // Replaces the general message set just above, so a batch that failed entirely with a quota
    // error names the quota.
    if (successes == 0) answer["error"] = tts::DEFAULT_QUOTA_MESSAGE;
  }
  return answer;
}

// The local branch writes state.result itself, whereas the cloud action returns its answer for
// storing here. The batch handler below follows the same pattern.
void handle_generate_single_tts(const Options& options, RunState& state) {
  if (state.local_config) {
    local_single_tts(options, state);
  } else {
    state.result = action_generate_single_tts(options);
  }
}

void handle_generate_batch_tts(const Options& options, RunState& state) {
  if (state.local_config) {
    local_batch_tts(options, state);
  } else {
    state.result = action_generate_batch_tts(options);
  }
}

}  // namespace tvl::main
