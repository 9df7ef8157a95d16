#pragma once
// Deepgram Nova-3 engines of recognition: through the cloud's gateway
// (private upload, busy replies retried at most 3 times with the same object
// and request id, the upload deleted at the end), or directly against
// Deepgram's pre-recorded endpoint with the configured API key. Every error
// of a call is printed as "❌ Deepgram Exception: " + its message on one line
// and raised. Action thread only.
#include <memory>
#include <string>

#include "asr/engine.hpp"
#include "platform/pyjson.hpp"

namespace tvl::asr {

inline constexpr const char* DEEPGRAM_DEFAULT_BASE_URL = "https://api.deepgram.com";
inline constexpr double DEEPGRAM_GATEWAY_TIMEOUT_SECONDS = 330.0;

// The engines of a validated config (language, features, token, gateway_url,
// api_key, proxy_url and usage as the route needs them). A gateway
// config without gateway_url fails when called, with "Deepgram ECS route is
// missing from authenticated cloud config.".
std::unique_ptr<TranscriptionEngine> make_deepgram_gateway_engine(const EngineConfig& config);
std::unique_ptr<TranscriptionEngine> make_deepgram_direct_engine(const EngineConfig& config);

// The cues of a direct pre-recorded reply (like the gateway parsing, except
// that a reply without channels still offers its utterances).
Json deepgram_direct_cues(const Json& reply, const std::string& dg_lang, bool paragraphs);

}  // namespace tvl::asr
