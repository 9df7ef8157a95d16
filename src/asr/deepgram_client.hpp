#pragma once
// Deepgram Nova-3 recognition of one audio file: through the cloud's gateway
// when a session token is held (private upload, busy replies retried at most
// 3 times with the same object and request id, the upload deleted at the
// end), else directly against Deepgram's pre-recorded endpoint with the
// configured API key. Action thread only.
#include <string>

#include "platform/pyjson.hpp"

namespace tvl::asr {

inline constexpr const char* DEEPGRAM_DEFAULT_BASE_URL = "https://api.deepgram.com";
inline constexpr double DEEPGRAM_GATEWAY_TIMEOUT_SECONDS = 330.0;

// `language` is the display name (a JSON text; anything else fails).
Json run_deepgram_asr(const std::string& audio_path, const Json& language = Json("Chinese (Mandarin, Mainland)"),
                      bool smart_format = true, bool utterances = true, bool paragraphs = true, bool diarize = true,
                      const std::string& keywords = "", const Json& usage_context = nullptr);

// The cues of a direct pre-recorded reply (like the gateway parsing, except
// that a reply without channels still offers its utterances).
Json deepgram_direct_cues(const Json& reply, const std::string& dg_lang, bool paragraphs);

}  // namespace tvl::asr
