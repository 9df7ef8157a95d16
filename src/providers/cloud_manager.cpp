#include "providers/cloud_manager.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>

#include "platform/dotenv.hpp"
#include "platform/errors.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"
#include "runtime/run_secrets.hpp"
#include "runtime/runtime_paths.hpp"
#include "runtime/tool_paths.hpp"

#ifndef TVL_CLOUD_BASE_URL_DEFAULT
#define TVL_CLOUD_BASE_URL_DEFAULT "https://api.tovalo.app"
#endif

namespace tvl::providers {
namespace {

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Outside text for one log line: valid UTF-8, no line breaks (so a reply can
// never start a protocol line of its own), and never the token itself.
std::string log_safe(std::string_view outside, const std::optional<std::string>& token) {
  std::string out = text::one_line(text::sanitize_utf8(outside));
  if (token) text::redact_secret(out, *token);
  return out;
}

// The credential values of a key table: for each name of CREDENTIAL_KEYS,
// its value when that is non-empty text.
std::vector<std::string> credentials_of(const Json& keys) {
  std::vector<std::string> found;
  if (!keys.is_object()) return found;
  for (const char* name : CREDENTIAL_KEYS) {
    auto it = keys.find(name);
    if (it != keys.end() && it->is_string() && !it->get<std::string>().empty()) found.push_back(it->get<std::string>());
  }
  return found;
}

// The reply body as JSON; null when it is not JSON.
Json json_or_null(std::string_view body) {
  try {
    return pyjson::loads(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A reply's "keys" are the run's secrets before anything of the reply is
// printed, whether the table is taken or not.
void register_reply_credentials(const Json& reply) {
  if (!reply.is_object()) return;
  auto keys = reply.find("keys");
  if (keys != reply.end()) runtime::add_run_secrets(credentials_of(*keys));
}

}  // namespace

CloudManager& CloudManager::get_instance() {
  static CloudManager instance;
  return instance;
}

CloudManager& cloud_manager() { return CloudManager::get_instance(); }

CloudManager::CloudManager() {
  // The same .env loading as at start-up: variables already set keep their values.
  try {
    if (auto file = dotenv::find_upwards(paths::executable_dir())) dotenv::load_file(*file);
  } catch (const std::exception&) {
    // No executable path, no .env: the environment stays as it is.
  }
}

std::string CloudManager::base_url() {
  if (!runtime::is_production()) {
    const char* env = std::getenv("TVL_CLOUD_BASE_URL");
    if (env && !text::strip(env).empty()) return strip_trailing_slashes(text::strip(env));
  }
  return strip_trailing_slashes(TVL_CLOUD_BASE_URL_DEFAULT);
}

void CloudManager::set_token(const std::string& token) { token_ = token; }

namespace {
constexpr std::size_t kMaxSyncReplyBytes = 8u << 20;
}  // namespace

bool CloudManager::sync_config() {
  if (!token_ || token_->empty()) {
    runtime::print_err_line("No token provided. Skipping cloud sync.");
    return false;
  }
  // The token and the environment's keys are the run's secrets before the
  // request, so that a reply echoing them is redacted wherever it is shown.
  runtime::add_run_secrets(configured_secrets());
  try {
    http::Request request;
    request.method = "GET";
    request.url = base_url() + "/auth/config/keys";
    request.headers.emplace_back("Authorization", "Bearer " + *token_);
    const char* version_env = std::getenv("TVL_CLIENT_VERSION");
    std::string client_version = text::strip(version_env ? version_env : "");
    if (!client_version.empty()) request.headers.emplace_back("X-TVL-Client-Version", client_version);
    request.timeout = http::Timeout::both(10.0);
    // A redirect is answered, not followed: the token goes to this host only.
    request.follow_redirects = false;
    // The key table is small; a reply past this bound is a failed sync.
    request.max_body_bytes = kMaxSyncReplyBytes;

    http::Response response = http::send(request);
    if (response.status == 200) {
      Json data = pyjson::loads(response.body);
      register_reply_credentials(data);
      if (!data.is_object()) {
        throw RuntimeError(std::string("'") + pyjson::type_name(data) + "' object has no attribute 'get'");
      }
      auto success = data.find("success");
      if (success != data.end() && success->is_boolean() && success->get<bool>()) {
        auto keys = data.find("keys");
        if (keys == data.end() || keys->is_null()) {
          config_ = Json::object();
          return true;
        }
        if (keys->is_object()) {
          config_ = *keys;
          return true;
        }
        // A table that is no key map is refused; the old one stays.
      }
    } else {
      register_reply_credentials(json_or_null(response.body));
    }
    runtime::print_line("❌ [CloudManager] Sync failed: " + log_safe(response.body, token_));
    return false;
  } catch (const std::exception& e) {
    runtime::print_line("❌ [CloudManager] Exception during sync: " + log_safe(e.what(), token_));
    return false;
  } catch (...) {
    runtime::print_line("❌ [CloudManager] Exception during sync: unknown error");
    return false;
  }
}

Json CloudManager::get_config(std::string_view key, const Json& default_value) const {
  try {
    auto it = config_.find(std::string(key));
    if (it != config_.end() && pyjson::truthy(*it)) return *it;
    std::string name(key);
    if (const char* env = std::getenv(name.c_str())) return Json(std::string(env));
    return default_value;
  } catch (...) {
    return default_value;
  }
}

std::string CloudManager::get_config_string(std::string_view key,
                                            std::string_view default_value) const {
  Json value = get_config(key, nullptr);
  if (value.is_null()) return std::string(default_value);
  if (value.is_string()) return value.get<std::string>();
  return pyjson::dumps(value);
}

std::vector<std::string> CloudManager::configured_secrets() const {
  std::vector<std::string> secrets;
  if (token_ && !token_->empty()) secrets.push_back(*token_);
  for (std::string& synced : credentials_of(config_)) secrets.push_back(std::move(synced));
  for (const char* name : CREDENTIAL_KEYS) {
    if (const char* env = std::getenv(name); env && *env) secrets.emplace_back(env);
  }
  return secrets;
}

}  // namespace tvl::providers
