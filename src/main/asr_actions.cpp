#include "main/asr_actions.hpp"

#include "asr/dispatcher.hpp"
#include "main/envelope.hpp"
#include "separation/vocal_separation.hpp"

namespace tvl {
namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

asr::AsrRequest request_of(const Options& options) {
  asr::AsrRequest request;
  request.audio_path = options.input.value_or("");
  request.engine = options.asr;
  request.language = optional_text(options.ori_lang);
  request.smart_format = option_true(options.smart_format);
  request.utterances = option_true(options.utterances);
  request.paragraphs = option_true(options.paragraphs);
  request.diarize = option_true(options.diarize);
  request.speaker_count = options.speaker_count;
  request.keywords = options.keywords;
  request.output_dir = options.output;
  Json extra = Json::object();
  extra["token"] = optional_text(options.token);
  extra["vocal_separation"] = option_true(options.vocal_separation);
  extra["vocal_sep_gpu"] = option_true(options.vocal_sep_gpu);
  extra["usage_video_id"] = optional_text(options.usage_video_id);
  extra["usage_run_id"] = optional_text(options.usage_run_id);
  extra["usage_stage"] = optional_text(options.usage_stage);
  extra["usage_segment_id"] = optional_text(options.usage_segment_id);
  extra["usage_video_name"] = optional_text(options.usage_video_name);
  extra["usage_video_duration_sec"] =
      options.usage_video_duration_sec ? Json(*options.usage_video_duration_sec) : Json(nullptr);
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
