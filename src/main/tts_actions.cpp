#include "main/tts_actions.hpp"

#include <optional>
#include <string>

#include <system_error>

#include "media/time_stretch.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "tts/batch.hpp"
#include "tts/contracts.hpp"
#include "tts/single.hpp"

namespace tvl {
namespace {

Json coded_failure(const std::string& code, const std::string& error) {
  Json result = Json::object();
  result["success"] = false;
  result["code"] = code;
  result["error"] = error;
  return result;
}

// The --ref manifest, read whole as UTF-8 text and decoded as JSON.
Json read_manifest(const std::optional<std::string>& ref) {
  if (!ref) throw ValueError("expected str, bytes or os.PathLike object, not NoneType");
  std::string raw;
  try {
    raw = fs::read_file(*ref);
  } catch (const std::system_error& e) {
    throw RuntimeError(os_error_text(e, *ref));
  }
  if (const auto bad = text::utf8_decode_error_text(raw)) throw ValueError(*bad);
  return pyjson::loads(raw);
}

}  // namespace

Json action_generate_single_tts(const Options& options) {
  tts::TtsRequest request;
  request.text = options.text.value_or("");
  request.output_path = options.output.value_or("");
  request.service = options.tts_service;
  request.language = options.lang;
  request.start = option_json(options.start);
  request.duration = option_json(options.duration);
  request.original_video_path = options.input;
  request.fixed_reference_audio = options.fixed_reference_audio;
  request.raise_reference_too_short_after_retry = true;
  Json& o = request.options;
  o["strategy"] = options.strategy;
  o["prompt_text"] = option_json(options.prompt_text);
  o["speaker"] = option_json(options.speaker);
  put_usage_fields(o, options, true);

  bool synthesised = false;
  try {
    synthesised = tts::run_tts(request);
  } catch (const tts::QuotaExceededError& e) {
    const std::string message = e.what();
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
  const tts::ManifestTasks manifest = tts::parse_batch_tts_manifest(read_manifest(options.ref));
  tts::BatchRequest request;
  request.tasks = manifest.synthesis_tasks;
  request.reference_tasks = manifest.reference_tasks;
  request.input_path = options.input;
  request.output_dir = options.output;
  request.service = options.tts_service;
  request.batch_size = options.batch_size;
  request.fixed_reference_audio = options.fixed_reference_audio;
  Json& o = request.options;
  o["language"] = option_json(options.lang);
  o["strategy"] = options.strategy;
  o["force_serial_tts"] = option_true(options.force_serial_tts);
  put_usage_fields(o, options, false);
  o["progress_tag"] = options.progress_tag;
  Json results = Json::array();
  for (Json& record : tts::run_batch_tts(request)) results.push_back(std::move(record));
  return batch_answer(std::move(results));
}

Json batch_answer(Json results) {
  std::size_t successes = 0;
  bool quota = false;
  for (const Json& r : results) {
    if (r.is_object()) {
      auto s = r.find("success");
      if (s != r.end() && s->is_boolean() && s->get<bool>()) ++successes;
      auto c = r.find("code");
      if (c != r.end() && c->is_string() && c->get<std::string>() == "QUOTA_EXCEEDED") quota = true;
    }
  }
  const std::size_t total = results.size();
  Json answer = Json::object();
  answer["success"] = successes > 0;
  answer["results"] = std::move(results);
  answer["success_count"] = successes;
  answer["total"] = total;
  if (successes == 0) answer["error"] = "All TTS segments failed.";
  if (quota) {
    answer["code"] = "QUOTA_EXCEEDED";
    if (successes == 0) answer["error"] = tts::DEFAULT_QUOTA_MESSAGE;
  }
  return answer;
}

}  // namespace tvl
