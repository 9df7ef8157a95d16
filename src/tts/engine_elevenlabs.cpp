// ElevenLabs: every language, the model that the service name selects, the
// transcript of the reference with the clip as prompt.
#include "tts/clients.hpp"
#include "tts/routing.hpp"

namespace tvl::tts {
namespace {

class ElevenLabsEngine final : public ProxyEngine {
 public:
  explicit ElevenLabsEngine(std::optional<std::string> model_id)
      : ProxyEngine({"ElevenLabs", "❌ ElevenLabs requires a per-segment reference audio clip.",
                     &elevenlabs_endpoint, 900.0, "_elevenlabs_tmp.mp3"}),
        model_id_(std::move(model_id)) {}

  std::optional<std::string> language_refusal(std::string_view) const override { return std::nullopt; }

 protected:
  void add_prompt_fields(Json& body, const SynthesisCall& call, const std::string& ref_b64) const override {
    ProxyEngine::add_prompt_fields(body, call, ref_b64);
    if (model_id_ && !model_id_->empty()) body["model_id"] = *model_id_;
  }

 private:
  std::optional<std::string> model_id_;
};

}  // namespace

std::unique_ptr<SynthesisEngine> make_elevenlabs_engine(const SynthesisConfig& config) {
  return std::make_unique<ElevenLabsEngine>(elevenlabs_model_for_service(config.service));
}

}  // namespace tvl::tts
