// IndexTTS2: Chinese and English only, its generation parameters in every
// body, the transcript of the reference with the clip as prompt.
#include "tts/clients.hpp"
#include "tts/routing.hpp"

namespace tvl::tts {
namespace {

class IndexTts2Engine final : public ProxyEngine {
 public:
  IndexTts2Engine()
      : ProxyEngine({"IndexTTS2", "❌ IndexTTS2 requires a reference audio clip.", &indextts2_endpoint, 600.0,
                     "_indextts2_tmp.mp3"}) {}

  std::optional<std::string> language_refusal(std::string_view language) const override {
    if (is_supported_tts_language(language)) return std::nullopt;
    return "❌ IndexTTS2 only supports Chinese and English target languages.";
  }

 protected:
  void add_generation_fields(Json& body) const override {
    body["max_generate_length"] = 2000;
    body["temperature"] = 1.0;
    body["cfg_value"] = 2.0;
  }
};

}  // namespace

std::unique_ptr<SynthesisEngine> make_indextts2_engine(const SynthesisConfig&) {
  return std::make_unique<IndexTts2Engine>();
}

}  // namespace tvl::tts
