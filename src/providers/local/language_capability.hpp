#pragma once
// Which languages a local service accepts, and the value to send for each.
//
// A capability reaches us typed by the user (the envelope's
// `language_capability`) or advertised by a clone-synthesis service in its
// probe reply. Both are validated into the same immutable record; `resolve`
// turns a task's display language into the service's request value.
//
// Every failure is a LocalProviderError built from a code and a message
// alone. Nothing here holds state; every function may run on any thread.
// Lengths count Unicode code points.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::providers::local {

inline constexpr std::size_t MAX_LANGUAGE_ITEMS = 256;

struct LocalProviderLanguageItem {
  std::string language;       // stripped; unique under case folding
  std::string request_value;  // stripped
  std::string label;          // stripped, or empty
  bool operator==(const LocalProviderLanguageItem&) const = default;
};

using LanguageFallback = std::function<std::string(const std::string&)>;

struct LocalProviderLanguageCapability {
  std::string mode = "unknown";   // "all", "list" or "unknown"
  std::string source = "manual";  // "manual" or "advertised"
  std::vector<LocalProviderLanguageItem> items;
  bool operator==(const LocalProviderLanguageCapability&) const = default;

  // The text to send for a task language (none counts as empty). Throws
  // LocalProviderError: "LOCAL_CAPABILITY_MISMATCH" for a malformed task
  // language, "LOCAL_LANGUAGE_UNSUPPORTED" for an undeclared one in mode
  // "list". Without a match outside "list", the fallback's answer (or the
  // stripped language) is returned.
  std::string resolve(std::string_view raw_language, const LanguageFallback& fallback = {}) const;

  // {"mode", "source", "items": [{"language", "request_value"[, "label"]}]}
  Json to_json() const;
};

// Stripped text of a bounded language value: text, non-empty after
// stripping, at most 160 code points, no control character. `field` is the
// Chinese name used in the message ("语言标识", "语言请求值", "语言名称").
std::string bounded_language_string(const Json& value, std::string_view field);

// Validates the envelope's capability (absent: pass nullptr).
// "LOCAL_CAPABILITY_MISMATCH" failures.
LocalProviderLanguageCapability validate_language_capability(const Json* raw);

// Validates a service's declaration (absent: nullptr) into a capability with
// source "advertised"; refuses one that contains a configured secret.
// "LOCAL_RESPONSE_INVALID" failures.
LocalProviderLanguageCapability parse_advertised_language_capability(
    const Json* raw, const std::vector<std::string>& secrets = {});

// Whether a non-empty secret occurs in a language, request value or label.
bool capability_contains_secret(const LocalProviderLanguageCapability& capability,
                                const std::vector<std::string>& secrets);

}  // namespace tvl::providers::local
