#pragma once
// The chat engine under the LLM client: LlmConfig, the route chosen once
// from the client's options and the session's configuration; make_chat_engine,
// the factory that makes the engine of a configuration; ChatEngine, the one
// call (a chat-completions request answered with its reply).
//
// Two engines implement ChatEngine:
//   - the cloud engine (authenticated cloud proxy, legacy edge proxy or the
//     direct LLM service): retries of transport failures, 429 and 5xx with
//     waits of 1.5 s × the attempt, then the fallback model, the route's
//     batch time-outs, the session's credential in the headers;
//   - the local engine: one call of the LocalChatProvider, its errors
//     unchanged.
// One thread at a time; requests are never redirected; headers and bodies
// are never logged.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/pyjson.hpp"
#include "providers/cloud_manager.hpp"
#include "translation/chat_model.hpp"

namespace tvl::translation {

struct LLMTranslatorOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::shared_ptr<LocalChatProvider> local_provider;  // local-provider mode when set
};

// The route of the LLM client's requests.
struct LlmConfig {
  enum class Route {
    kLocal,     // the local provider
    kEcsProxy,  // the proxy URL (LLM_PROXY_URL, else DEEPGRAM_PROXY_URL) is on the cloud service's host
    kEdgeProxy, // any other proxy URL: base + "/v1"
    kDirect,    // no proxy URL: SILICONFLOW_BASE_URL
  };
  Route route = Route::kDirect;
  std::string model;
  std::optional<std::string> fallback_model;  // cloud routes: LLM_FALLBACK_MODEL or the default
  std::string base_url;
  std::optional<std::string> api_key;  // cloud routes: the key, the relay placeholder behind a proxy, or ""
  std::shared_ptr<LocalChatProvider> local_provider;

  // Reads the options and, on cloud routes, the session's configuration.
  // Prints nothing, raises nothing.
  static LlmConfig resolve(const LLMTranslatorOptions& options, const providers::CloudManager& cloud);

  bool local() const { return route == Route::kLocal; }
  // The routing line of the proxy routes, "" for the others.
  std::string describe() const;
  // Throws ValueError "Authenticated ECS LLM proxy requires a user session
  // token." (cloud proxy without a token) or, after a log line per missing
  // value, "LLM Configuration incomplete.".
  void validate(const providers::CloudManager& cloud) const;
};

// A chat-completions engine.
class ChatEngine {
 public:
  virtual ~ChatEngine() = default;
  // The first status-200 response, or RuntimeError(context + " request
  // failed after model fallback: " + the last error). The body's "model" is
  // the engine's (each candidate's in turn on the cloud).
  virtual ChatResponse post(const std::string& url, const Json& payload, TimeoutPair timeout, int max_retries,
                            const std::string& context) = 0;
  // Connect and read time-outs of a batch request.
  virtual TimeoutPair batch_timeout() const = 0;
  // The texts that must never appear in a reply or log line.
  virtual std::vector<std::string> secrets() const = 0;
};

using Sleeper = std::function<void(double seconds)>;

// The engine of a validated configuration; `wait` makes the waits between
// attempts. The cloud manager must outlive the engine.
std::unique_ptr<ChatEngine> make_chat_engine(const LlmConfig& config, providers::CloudManager& cloud, Sleeper wait);

// The headers of a cloud route's session: the bearer credential (the
// session token on the cloud proxy, else the API key) and the JSON type.
http::Headers session_headers(const LlmConfig& config, const providers::CloudManager& cloud);
// The model, then the fallback model when it is set and differs.
std::vector<std::string> model_candidates(const LlmConfig& config);
// No response (a transport failure), 429 or 5xx.
bool is_retryable_response(const ChatResponse* response);

// Whether a proxy URL belongs to the cloud service `cloud_base` (its host, or
// a dot-bounded subdomain of it, case-insensitive; https, or http when the
// cloud base itself is http). Unparsable URLs do not.
bool is_cloud_proxy_url(const std::string& proxy_url, const std::string& cloud_base);

}  // namespace tvl::translation
