#include "main/asr_actions.hpp"

#include "asr/dispatcher.hpp"
#include "main/envelope.hpp"
#include "separation/vocal_separation.hpp"

namespace tvl {
namespace {

asr::AsrRequest request_of(const Options& options) {
  asr::AsrRequest request;
  request.audio_path = options.input.value_or("");
  request.engine = options.asr;
  request.language = option_json(options.ori_lang);
  request.smart_format = option_true(options.smart_format);
  request.utterances = option_true(options.utterances);
  request.paragraphs = option_true(options.paragraphs);
  request.diarize = option_true(options.diarize);
  request.speaker_count = options.speaker_count;
  request.keywords = options.keywords;
  request.output_dir = options.output;
  Json extra = Json::object();
  extra["token"] = option_json(options.token);
  extra["vocal_separation"] = option_true(options.vocal_separation);
  extra["vocal_sep_gpu"] = option_true(options.vocal_sep_gpu);
  put_usage_fields(extra, options, true);
  request.extra = std::move(extra);
  return request;
}

}  // namespace

Json asr_action_result(const Json& value) {
  if (value.is_object() && value.contains("segments")) {
    Json result = Json::object();
    result["segments"] = value["segments"];
    for (const char* key : {"bgm_path", "vocals_path", "original_audio_path"}) {
      result[key] = value.contains(key) ? value[key] : Json(nullptr);
    }
    return result;
  }
  if (value.is_array()) return value;
  return failure_result("ASR failed");
}

Json action_asr(const Options& options) {
  // Recognition on separated vocals uses the program's own separation.
  asr::set_vocal_separator([](const std::string& input, const std::string& output_dir, bool use_gpu) {
    return separation::separate_vocals(input, output_dir, std::nullopt, use_gpu).to_json();
  });
  return asr_action_result(asr::run_asr(request_of(options)));
}

}  // namespace tvl
