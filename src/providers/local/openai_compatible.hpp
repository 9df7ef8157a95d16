#pragma once
// The adapter through which local-provider mode talks to the user's service:
// chat completions for translation, voice-clone synthesis of one clip over
// the clone protocol "tvl_tts_v1", and the capability probe.
//
// A provider owns one LocalHttpClient made from the same configuration and
// closes it with itself. One thread at a time; no locks. Every failure it
// detects is a LocalProviderError; details built from the service's reply
// are redacted with the configured secrets.
#include <optional>
#include <string>
#include <string_view>

#include "platform/pyjson.hpp"
#include "providers/local/config.hpp"
#include "providers/local/http_client.hpp"

namespace tvl {

// A local chat reply dressed as a successful HTTP response.
class JsonResponse {
 public:
  explicit JsonResponse(Json payload) : payload_(std::move(payload)) {}
  static constexpr long status_code = 200;
  std::string text() const { return ""; }
  const Json& json() const { return payload_; }

 private:
  Json payload_;
};

// Writes `content` to a temporary owner-only file beside `path` (creating
// the folder), forces it to disk and renames it over `path`; on failure the
// target is unchanged and no temporary file is left. Throws the file-system
// error itself (std::system_error).
void atomic_write(const std::string& path, std::string_view content);

class LocalOpenAIProvider {
 public:
  explicit LocalOpenAIProvider(const LocalProviderConfig& config);
  LocalOpenAIProvider(const LocalOpenAIProvider&) = delete;
  LocalOpenAIProvider& operator=(const LocalOpenAIProvider&) = delete;

  const LocalProviderConfig& config() const { return http_.config(); }
  LocalHttpClient& http() { return http_; }

  void close();  // harmless when called again

  // POSTs the payload's allowed keys, with the configured model and
  // "stream" false, to "chat/completions"; returns the whole reply.
  JsonResponse chat_completions(const Json& payload);

  // Clone synthesis of one clip into `output_path` (the bytes as the service
  // sent them, in the configured response format).
  void synthesize(const std::optional<std::string>& text, const std::string& output_path,
                  std::string_view language = "", std::string_view prompt_text = "",
                  const std::optional<std::string>& reference_audio_path = std::nullopt);

  // {"success": true, "stage", "protocol", "models", "configured_model_available"
  //  [, "language_capability"]}
  Json probe();

 private:
  std::string audio_response(const LocalResponse& response);
  void synthesize_tvl(const std::string& text, const std::string& output_path, std::string_view language,
                      std::string_view prompt_text, const std::optional<std::string>& reference_audio_path);
  std::string probe_url() const;

  LocalHttpClient http_;
};

}  // namespace tvl
