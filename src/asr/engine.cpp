/*
 * Builds the engine for one recognition in two stages. A config builder fills an EngineConfig and
 * picks its vendor, then make_engine checks it, prints the start line and calls the vendor's
 * factory. The builders themselves refuse nothing: a config without a key, token or envelope can
 * be built, and the error comes only from make_engine. Because validation runs before printing, a
 * refused config leaves no start line.
 */
#include "asr/engine.hpp"

#include "asr/deepgram_client.hpp"
#include "asr/deepgram_request.hpp"
#include "asr/local_engine.hpp"
#include "asr/records.hpp"
#include "asr/sorvel_client.hpp"
#include "platform/errors.hpp"
#include "platform/sleep.hpp"
#include "platform/text.hpp"
#include "providers/cloud_manager.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::asr {
namespace {

bool is_deepgram(Vendor vendor) { return vendor == Vendor::DeepgramGateway || vendor == Vendor::DeepgramDirect; }

// Python's spelling of a boolean, so the start line reads "smart_format=True".
const char* py_bool(bool value) { return value ? "True" : "False"; }

}  // namespace

RecognitionClock real_recognition_clock() {
  return RecognitionClock{[](double seconds) { sleep_seconds(seconds); }, default_uniform_source()};
}

const char* engine_name(Vendor vendor) {
  switch (vendor) {
    case Vendor::Sorvel: return "sorvel";
    case Vendor::DeepgramGateway:
    case Vendor::DeepgramDirect: return "deepgram";
    case Vendor::LocalProvider: return "local";
  }
  return "";
}

void EngineConfig::validate() const {
  if (is_deepgram(vendor)) {
    if (!language_code(language)) throw RuntimeError(std::string(ASR_SOURCE_LANGUAGE_ERROR));
    // The key is required for the gateway as well as for direct calls, even when a session token
    // is present.
    if (api_key.empty()) throw RuntimeError("DEEPGRAM_API_KEY not found");
  } else if (vendor == Vendor::Sorvel) {
    if (!token || token->empty()) throw RuntimeError("auth_token is required for Sorvel ASR.");
  } else if (!local_provider) {
    throw ValueError("No local provider configuration for asr.");
  }
}

void EngineConfig::print() const {
  if (!is_deepgram(vendor)) return;
  runtime::print_line("🎙️ Deepgram ASR: language=" + text::one_line(language) + " (code=" + language_code(language).value_or("") +
             "), smart_format=" + py_bool(features.smart_format) + ", diarize=" + py_bool(features.diarize));
}

std::unique_ptr<TranscriptionEngine> make_engine(const EngineConfig& config) {
  config.validate();
  config.print();
  switch (config.vendor) {
    case Vendor::Sorvel: return make_sorvel_engine(config);
    case Vendor::DeepgramGateway: return make_deepgram_gateway_engine(config);
    case Vendor::DeepgramDirect: return make_deepgram_direct_engine(config);
    case Vendor::LocalProvider: return make_local_provider_engine(config);
  }
  // Reached only when vendor holds a number outside the enum, since each named case returns.
  throw RuntimeError("unknown recognition vendor");
}

EngineConfig cloud_engine_config(const RecognitionRequest& request, const std::string& language) {
  EngineConfig config;
  config.language = language;
  config.features = request.features;
  config.usage = request.usage;
  const bool chinese = text::lower(language).find("chinese") != std::string::npos;
  // The test is a case-insensitive substring match, so "Chinese (Cantonese, Hong Kong)" goes to
  // Sorvel, but the engine name must match exactly: "Deepgram" with a capital still gives Sorvel.
  // This branch returns before any cloud configuration is read and leaves api_key empty.
  if (chinese && request.engine != "deepgram") {
    config.vendor = Vendor::Sorvel;
    config.token = request.token;
    return config;
  }
  config.api_key = providers::cloud_manager().get_config_string("DEEPGRAM_API_KEY");
  config.gateway_url = providers::cloud_manager().get_config_string("DEEPGRAM_ECS_URL");
  config.proxy_url = providers::cloud_manager().get_config_string("DEEPGRAM_PROXY_URL");
  config.token = providers::cloud_manager().get_token();
  // An empty session token counts as no token and selects the direct route.
  config.vendor = (config.token && !config.token->empty()) ? Vendor::DeepgramGateway : Vendor::DeepgramDirect;
  return config;
}

EngineConfig local_engine_config(std::shared_ptr<const providers::local::LocalProviderConfig> envelope, const std::string& language) {
  EngineConfig config;
  config.vendor = Vendor::LocalProvider;
  config.language = language;
  config.local_provider = std::move(envelope);
  return config;
}

}  // namespace tvl::asr
