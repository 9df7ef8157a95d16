/*
 * Wraps LocalOpenAIProvider as a TranscriptionEngine, handing it the config's language and a
 * function that can turn that language into a request code.
 */
#include "asr/local_engine.hpp"

#include "asr/records.hpp"
#include "providers/local/openai_compatible.hpp"

namespace tvl::asr {
namespace {

class LocalProviderEngine : public TranscriptionEngine {
 public:
  // Dereferences local_provider without a check, so the config must have passed validate() first.
  explicit LocalProviderEngine(const EngineConfig& config)
      : provider_(*config.local_provider), language_(config.language) {}

  Json transcribe(const std::string& audio_path) override {
    return provider_.transcribe(audio_path, language_, default_openai_asr_language);
  }
  void close() override { provider_.close(); }

 private:
  providers::local::LocalOpenAIProvider provider_;
  std::string language_;
};

}  // namespace

std::unique_ptr<TranscriptionEngine> make_local_provider_engine(const EngineConfig& config) {
  return std::make_unique<LocalProviderEngine>(config);
}

std::string default_openai_asr_language(const std::string& language) {
  const std::optional<std::string> code = language_code(language);
  // A name outside the table is handed on unchanged, so a bare code such as "en" also works as
  // input.
  return providers::local::openai_asr_base_language(code ? *code : language);
}

}  // namespace tvl::asr
