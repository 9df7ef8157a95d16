/*
 * Works out where each cloud proxy is and with which headers to call it, and builds the post URL
 * and the quota message. Each endpoint function settles the base URL first; an empty one means no
 * endpoint, and the token is then not read. Bases keep their trailing slashes in the Endpoint, and
 * generate_url strips them.
 */
#include "tts/proxy.hpp"

#include "providers/cloud_manager.hpp"
#include "tts/contracts.hpp"

namespace tvl::tts {
namespace {

std::string rstrip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A null value becomes "", so callers test only for empty to cover both an unset and a blank
// setting.
std::string config_text(std::string_view key) {
  const Json value = providers::cloud_manager().get_config(key);
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : text_of(value);
}

http::Headers auth_headers() {
  http::Headers headers;
  const auto& token = providers::cloud_manager().get_token();
  // An empty token counts as none, so no "Bearer " header goes out without a credential.
  if (token && !token->empty()) headers.emplace_back("Authorization", "Bearer " + *token);
  return headers;
}

// A sibling proxy: its own key, else the IndexTTS2 base whose last segment
// "/indextts2" (exact case) is replaced by `segment`.
std::optional<Endpoint> sibling_endpoint(std::string_view key, std::string_view segment) {
  std::string base = config_text(key);
  if (base.empty()) {
    // Slashes go first so that "host/indextts2/" still matches and, for "/elevenlabs", gives
    // "host/elevenlabs". The size test below keeps the unsigned subtraction from wrapping on a
    // base shorter than the suffix.
    const std::string index_base = rstrip_slashes(config_text("INDEXTTS2_BASE_URL"));
    static constexpr std::string_view kSuffix = "/indextts2";
    if (!index_base.empty() && index_base.size() >= kSuffix.size() &&
        index_base.compare(index_base.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      base = index_base.substr(0, index_base.size() - kSuffix.size()) + std::string(segment);
    }
  }
  if (base.empty()) return std::nullopt;
  return Endpoint{base, auth_headers()};
}

bool non_empty(const Json& v) { return pyjson::truthy(v); }

// The result is a reference into `object`, which must outlive it; the static null gives absent
// members something lasting to refer to.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

std::optional<Endpoint> indextts2_endpoint() {
  const std::string base = config_text("INDEXTTS2_BASE_URL");
  if (base.empty()) return std::nullopt;
  return Endpoint{base, auth_headers()};
}

std::optional<Endpoint> elevenlabs_endpoint() { return sibling_endpoint("ELEVENLABS_BASE_URL", "/elevenlabs"); }

std::optional<Endpoint> cadrix_endpoint() { return sibling_endpoint("CADRIX_BASE_URL", "/cx"); }

std::string parse_quota_message(std::string_view detail) {
  try {
    const Json doc = pyjson::loads(detail);
    if (!doc.is_object()) return DEFAULT_QUOTA_MESSAGE;
    const Json& error = member(doc, "error");
    std::string message = non_empty(error) ? text_of(error) : std::string(DEFAULT_QUOTA_MESSAGE);
    const Json& minutes = member(doc, "estimatedRemainingMinutes");
    // Only null or absent minutes are left out: a 0 is still shown, also behind the default text.
    if (!minutes.is_null()) message += "（剩余约 " + text_of(minutes) + " 分钟）";
    return message;
  } catch (const std::exception&) {
    return DEFAULT_QUOTA_MESSAGE;
  }
}

std::string generate_url(std::string_view base_url) { return rstrip_slashes(base_url) + "/generate"; }

}  // namespace tvl::tts
