#include "main/asr_actions.hpp"

#include <exception>

#include "asr/dispatcher.hpp"
#include "asr/engine.hpp"
#include "asr/records.hpp"
#include "local_workflows/recognition.hpp"
#include "main/envelope.hpp"
#include "providers/local/errors.hpp"
#include "separation/vocal_separation.hpp"

namespace tvl::main {
namespace {

std::optional<std::string> text_of(const Json& call, const char* key) {
  const Json& value = pyjson::member_or_null(call, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool flag_of(const Json& call, const char* key, bool fallback) {
  const Json& value = pyjson::member_or_null(call, key);
  return value.is_null() ? fallback : pyjson::truthy(value);
}

// Present and not null, false, zero or empty.
bool counts(const Json& call, const char* key) { return pyjson::truthy(pyjson::member_or_null(call, key)); }

// A recognition engine in the dispatcher's slot.
class EngineSlot : public ClosableProvider {
 public:
  explicit EngineSlot(std::shared_ptr<asr::TranscriptionEngine> engine) : engine_(std::move(engine)) {}
  void close() override { engine_->close(); }

 private:
  std::shared_ptr<asr::TranscriptionEngine> engine_;
};

}  // namespace

asr::UsageContext decode_usage_context(const Json& call, std::string_view stage) {
  asr::UsageContext usage;
  if (!counts(call, "usage_video_id") || !counts(call, "usage_run_id")) return usage;
  usage.video_id = asr::value_text(call.at("usage_video_id"));
  usage.run_id = asr::value_text(call.at("usage_run_id"));
  usage.stage = counts(call, "usage_stage") ? asr::value_text(call.at("usage_stage")) : std::string(stage);
  if (counts(call, "usage_video_name")) usage.video_name = asr::value_text(call.at("usage_video_name"));
  usage.video_duration_sec = pyjson::member_or_null(call, "usage_video_duration_sec");
  return usage;
}

Json recognition_call(const Options& options) {
  Json call = Json::object();
  call["audio_path"] = options.input.value_or("");
  call["engine"] = options.asr;
  call["language"] = option_json(options.ori_lang);
  call["smart_format"] = option_true(options.smart_format);
  call["utterances"] = option_true(options.utterances);
  call["paragraphs"] = option_true(options.paragraphs);
  call["diarize"] = option_true(options.diarize);
  call["speaker_count"] = options.speaker_count;
  call["keywords"] = options.keywords;
  call["output_dir"] = option_json(options.output);
  call["token"] = option_json(options.token);
  call["vocal_separation"] = option_true(options.vocal_separation);
  call["vocal_sep_gpu"] = option_true(options.vocal_sep_gpu);
  put_usage_fields(call, options, true);
  return call;
}

asr::RecognitionRequest decode_recognition_call(const Json& call) {
  asr::RecognitionRequest request;
  request.input_path = text_of(call, "audio_path").value_or("");
  request.engine = text_of(call, "engine").value_or("auto");
  request.language = text_of(call, "language");
  request.features.smart_format = flag_of(call, "smart_format", true);
  request.features.utterances = flag_of(call, "utterances", true);
  request.features.paragraphs = flag_of(call, "paragraphs", true);
  request.features.diarize = flag_of(call, "diarize", true);
  const Json& count = pyjson::member_or_null(call, "speaker_count");
  request.speaker_count = count.is_number_integer() ? count.get<std::int64_t>() : 0;
  request.features.keywords = text_of(call, "keywords").value_or("");
  request.output_dir = text_of(call, "output_dir");
  request.token = text_of(call, "token");
  request.vocal_separation = flag_of(call, "vocal_separation", false);
  request.vocal_sep_gpu = flag_of(call, "vocal_sep_gpu", true);
  request.usage = decode_usage_context(call, "asr");
  return request;
}

separation::Separator program_vocal_separator() {
  return [](const separation::SeparationConfig& config, const std::string& input) {
    return separation::make_vocal_separator(config)->separate(input);
  };
}

Json encode_asr_result(const asr::AsrResult& result) {
  if (!result.tracks) return asr_action_result(result.segments);
  Json answer = Json::object();
  answer["segments"] = result.segments;
  answer["bgm_path"] = result.tracks->bgm_path;
  answer["vocals_path"] = result.tracks->vocals_path;
  answer["original_audio_path"] = result.tracks->original_audio_path;
  return asr_action_result(answer);
}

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
  return runtime::failure_result("ASR failed");
}

std::unique_ptr<asr::Recogniser> make_recogniser(RunState& state) {
  if (!state.local_config) return std::make_unique<asr::CloudRecogniser>(program_vocal_separator());
  return std::make_unique<local_workflows::LocalRecogniser>(state.local_config, program_vocal_separator(),
                                           [&state](std::shared_ptr<asr::TranscriptionEngine> opened) {
                                             state.local_provider = std::make_shared<EngineSlot>(std::move(opened));
                                           });
}

void handle_asr(const Options& options, RunState& state) {
  const std::unique_ptr<asr::Recogniser> recogniser = make_recogniser(state);
  try {
    state.result = encode_asr_result(recogniser->recognise(decode_recognition_call(recognition_call(options))));
  } catch (const std::exception& e) {
    if (!state.local_config) throw;
    state.result = providers::local::local_error_result(e);
  }
  if (state.local_provider) state.local_provider->close();
}

}  // namespace tvl::main
