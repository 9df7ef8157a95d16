#pragma once
// The one-use provider envelope of local-provider mode.
//
// The front end writes one UTF-8 JSON object (at most MAX_STDIN_BYTES) to
// standard input and closes it. read_local_provider_config reads it once,
// validates it for the action's stage in a fixed order (the first failing
// check decides the message) and returns the immutable LocalProviderConfig
// from which every local call of the process is made.
//
// Every refusal is a LocalProviderError made from a code and a message only;
// nothing is logged and the text read is dropped. The record carries
// credentials (`api_key`, header values): never log or print it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/local/endpoint_policy.hpp"
#include "providers/local/language_capability.hpp"

namespace tvl::providers::local {

inline constexpr std::size_t MAX_STDIN_BYTES = 1048576;

struct LocalProviderConfig {
  std::string stage;     // "llm", "asr" or "tts"
  std::string protocol;  // "openai" or "tvl_tts_v1"
  std::string base_url;  // normalised loopback address, no trailing "/"
  std::string model;     // 1..256 code points
  std::string api_key;   // at most 8192 code points, no CR/LF
  HeaderList headers;    // at most 24, in envelope order
  double timeout_sec = 600.0;
  std::string response_format = "wav";
  std::string endpoint_path;  // empty or "/..."
  int max_concurrency = 1;    // 1..8
  LocalProviderLanguageCapability language_capability;

  // The non-empty api key, then every non-empty header value, in order.
  std::vector<std::string> secrets() const;

  // language_capability.resolve; its errors pass through.
  std::string resolve_language(std::string_view language, const LanguageFallback& fallback = {}) const;
};

// Validates envelope bytes as read from the stream (at most
// MAX_STDIN_BYTES + 1 of them). expected_stage: "llm", "asr", "tts" or none.
LocalProviderConfig parse_local_provider_config(std::string_view bytes,
                                                const std::optional<std::string>& expected_stage = std::nullopt,
                                                const HostResolver& resolve = system_resolve);

// Reads at most MAX_STDIN_BYTES + 1 bytes from `fd` with read(2) (to its end
// or the cap; the descriptor is neither closed nor read again) and validates
// them.
LocalProviderConfig read_local_provider_config(int fd,
                                               const std::optional<std::string>& expected_stage = std::nullopt);

}  // namespace tvl::providers::local
