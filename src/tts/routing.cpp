/*
 * Maps free-form service names and languages to engine choices by lookup in fixed word lists. Each
 * service query normalises its argument itself, so callers may pass raw input. The two language
 * gates share one substring search and differ in their token lists. The lists are built on first
 * use and not changed afterwards, so returned references stay usable and concurrent calls need no
 * lock.
 */
#include "tts/routing.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace tvl::tts {
namespace {

const std::vector<std::string>& indextts2_names() {
  static const std::vector<std::string> names = {"auto", "index", "indextts", "indextts2", "siliconflow"};
  return names;
}
const std::vector<std::string>& cadrix_names() {
  static const std::vector<std::string> names = {"cadrix", "cx", "advanced_clone", "clone_plus"};
  return names;
}
const std::vector<std::string>& elevenlabs_names() {
  static const std::vector<std::string> names = {
      "elevenlabs",      "eleven_labs",   "11labs",        "eleven",   "elevenlabs_flash",       "eleven_flash",
      "eleven_flash_v2_5", "elevenlabs_v3", "eleven_v3", "elevenlabs_v2", "eleven_multilingual_v2"};
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool language_has_token(std::string_view language, const std::vector<std::string>& tokens) {
  if (language.empty()) return true;
  const std::string lowered = text::lower(language);
  // "Mandarin (Taiwan)" is lowered and hits the token "mandarin". Tokens must be lower case
  // themselves, or they could never match.
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return lowered.find(t) != std::string::npos; });
}

}  // namespace

const std::vector<std::string>& cadrix_language_tokens() {
  static const std::vector<std::string> tokens = {
      "chinese",  "mandarin", "english",  "french",    "german",       "japanese",   "korean",  "russian",
      "portuguese", "thai",   "indonesian", "vietnamese", "cantonese", "yue",       "northeastern", "gansu",
      "guizhou",  "henan",    "hubei",    "jiangxi",   "minnan",       "ningxia",    "shanxi",  "shaanxi",
      "shandong", "shanghainese", "sichuanese", "tianjin", "yunnan"};
  return tokens;
}

std::string normalize_service_name(const std::optional<std::string>& service) {
  // The default applies before trimming, so a name of blanks alone is not replaced here: it is
  // trimmed to nothing, matches no list and reaches the fallback of resolve_tts_service.
  const std::string name = service && !service->empty() ? *service : std::string(SERVICE_INDEXTTS2);
  return text::lower(text::strip(name));
}

std::string resolve_tts_service(const std::optional<std::string>& service) {
  const std::string name = normalize_service_name(service);
  // The three lists share no name, so the order of these tests does not matter; a name added to
  // two of them would go to the first.
  if (contains(indextts2_names(), name)) return SERVICE_INDEXTTS2;
  if (contains(cadrix_names(), name)) return SERVICE_CADRIX;
  if (contains(elevenlabs_names(), name)) return SERVICE_ELEVENLABS;
  return SERVICE_INDEXTTS2;
}

std::optional<std::string> elevenlabs_model_for_service(const std::optional<std::string>& service) {
  // A name listed here must also stand in elevenlabs_names, or the service would resolve to
  // IndexTTS2 while a model is still selected. General names such as "11labs" select no model.
  static const std::vector<std::pair<std::vector<std::string>, std::string>> models = {
      {{"elevenlabs_flash", "eleven_flash", "eleven_flash_v2_5"}, "eleven_flash_v2_5"},
      {{"elevenlabs_v3", "eleven_v3"}, "eleven_v3"},
      {{"elevenlabs_v2", "eleven_multilingual_v2"}, "eleven_multilingual_v2"},
  };
  const std::string name = normalize_service_name(service);
  for (const auto& [names, model] : models) {
    if (contains(names, name)) return model;
  }
  return std::nullopt;
}

bool is_indextts2_service_name(const std::optional<std::string>& service) {
  // An unknown name such as "foo" gives false here, although resolve_tts_service sends it to the
  // same engine.
  return contains(indextts2_names(), normalize_service_name(service));
}

bool is_supported_tts_language(std::string_view language) {
  static const std::vector<std::string> tokens = {"chinese", "mandarin", "english"};
  return language_has_token(language, tokens);
}

bool is_cadrix_supported_language(std::string_view language) {
  return language_has_token(language, cadrix_language_tokens());
}

}  // namespace tvl::tts
