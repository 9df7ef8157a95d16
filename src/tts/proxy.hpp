#pragma once
// The cloud's synthesis proxies: where each one is (base URLs from the
// session's configuration, the ElevenLabs and voice-clone bases derived from
// the IndexTTS2 base when not configured), the session token as a Bearer
// credential, and the user message of a quota refusal (the usage-metering
// fields of a request body: requests.hpp).
//
// Configuration and token are read anew for every call; nothing is cached
// and nothing locks (the session is only read once the action runs).
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/pyjson.hpp"

namespace tvl::tts {

// A configured proxy: its base URL as configured (or derived) and the header
// map ("Authorization": "Bearer " + token, or empty without a token).
struct Endpoint {
  std::string base_url;
  http::Headers headers;
};

// None when the proxy is not configured.
std::optional<Endpoint> indextts2_endpoint();
std::optional<Endpoint> elevenlabs_endpoint();
std::optional<Endpoint> cadrix_endpoint();

// The user message of a quota refusal body: its "error" (else the default
// quota text), followed by "（剩余约 N 分钟）" when estimatedRemainingMinutes
// is given. Never fails.
std::string parse_quota_message(std::string_view detail);

// The URL that the clients post to: the base without trailing "/" + "/generate".
std::string generate_url(std::string_view base_url);

}  // namespace tvl::tts
