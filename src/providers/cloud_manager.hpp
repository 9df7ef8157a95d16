#pragma once
// The process-wide cloud session: the user's session token and the key table
// synced from the cloud service, with the environment and a caller's default
// as fallbacks for configuration lookups.
//
// The token and the table are written on the main thread before the action
// runs and only read afterwards (also from worker threads), so nothing locks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::providers {

// The configuration keys whose values are credentials.
inline constexpr const char* CREDENTIAL_KEYS[] = {"DEEPGRAM_API_KEY", "SILICONFLOW_API_KEY", "MICROSOFT_TRANSLATOR_KEY"};

class CloudManager {
 public:
  // The single instance of the process (made on first use).
  static CloudManager& get_instance();

  // A fresh session (tests); the program uses get_instance() only. Loads the
  // .env file like the start-up does (set variables keep their values).
  CloudManager();

  // Scheme and host of the cloud service without a trailing slash: the build
  // setting TVL_CLOUD_BASE_URL; development builds also honour the
  // environment variable TVL_CLOUD_BASE_URL.
  static std::string base_url();

  void set_token(const std::string& token);
  const std::optional<std::string>& get_token() const { return token_; }

  // One GET of BASE_URL + "/auth/config/keys" (10 s, no retry, redirects not
  // followed). True when a new key table was stored; never throws. The
  // session's credentials (configured_secrets) are added to the run's secrets
  // before the request, and the credentials of a reply's "keys" before
  // anything of the reply is printed, taken or not.
  bool sync_config();

  // The synced value when it is non-empty (Python truthiness), else the
  // environment variable of that name when set (even when empty), else
  // `default_value`. Never throws.
  Json get_config(std::string_view key, const Json& default_value = nullptr) const;
  // get_config() as text: a text value as it is, another non-null value as
  // JSON text, null as `default_value`.
  std::string get_config_string(std::string_view key, std::string_view default_value = "") const;

  const Json& synced_keys() const { return config_; }

  // The credentials of the session: the token, then the synced values and
  // the environment values of the names of CREDENTIAL_KEYS (non-empty texts
  // only).
  std::vector<std::string> configured_secrets() const;

 private:
  Json config_ = Json::object();
  std::optional<std::string> token_;
};

// The session every unit uses.
CloudManager& cloud_manager();

}  // namespace tvl::providers
