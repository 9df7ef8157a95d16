/*
 * Decides where chat requests go and carries them out. LlmConfig::resolve picks one of four
 * routes, validate rejects an unusable one, and make_chat_engine returns a local or a cloud engine
 * for it. The local engine hands the body to its provider in a single call. The cloud engine keeps
 * one HTTP session, retries temporary failures with growing pauses and then moves on to the
 * fallback model. Resolve and validate must come before the engine is made, since the session
 * headers are built in its constructor.
 */
#include "translation/llm_engine.hpp"

#include <curl/curl.h>

#include <exception>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"
#include "translation/text_util.hpp"
#include "runtime/run_secrets.hpp"

#ifndef TVL_LLM_RELAY_KEY_DEFAULT
#define TVL_LLM_RELAY_KEY_DEFAULT "kqd-relay-badge"
#endif
#ifndef TVL_LLM_PUBLIC_BASE_URL_DEFAULT
#define TVL_LLM_PUBLIC_BASE_URL_DEFAULT "https://api.siliconflow.cn/v1"
#endif

namespace tvl::translation {
namespace {

// Given as the default when LLM_FALLBACK_MODEL is read in resolve.
constexpr const char* kDefaultFallbackModel = "Qwen/Qwen3-8B";

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Returns the scheme and host in lower case, so callers can compare them directly. The result is
// none when libcurl rejects the URL or either part is missing; with no flags set, text without a
// scheme is rejected rather than guessed.
std::optional<UrlParts> parse_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<UrlParts> parts;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      parts = UrlParts{text::ascii_lower(scheme), text::ascii_lower(host)};
    }
    // Both strings are freed whatever happened above: the scheme may have been fetched while the
    // host failed, and curl_free accepts null.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return parts;
}

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// The local provider: one call per request, its model in the body.
class LocalChatEngine : public ChatEngine {
 public:
  explicit LocalChatEngine(const LlmConfig& config) : provider_(config.local_provider), model_(config.model) {}

  // Ignores the URL, timeout, retry count and context, so whatever the provider throws reaches the
  // caller at once. The payload is copied because its model is overwritten with the configured
  // one.
  ChatResponse post(const std::string&, const Json& payload, TimeoutPair, int, const std::string&) override {
    Json body = payload;
    body["model"] = model_;
    ChatResponse response;
    response.document = provider_->chat_completions(body);
    return response;
  }
  TimeoutPair batch_timeout() const override { return TimeoutPair{10, 90}; }
  std::vector<std::string> secrets() const override { return provider_->chat_secrets(); }

 private:
  std::shared_ptr<LocalChatProvider> provider_;
  std::string model_;
};

// The cloud routes: one session, retries per model, then the fallback model.
class CloudChatEngine : public ChatEngine {
 public:
  CloudChatEngine(const LlmConfig& config, providers::CloudManager& cloud, Sleeper wait)
      : config_(config), cloud_(cloud), wait_(std::move(wait)) {
    create_session();
  }

  ChatResponse post(const std::string& url, const Json& payload, TimeoutPair timeout, int max_retries,
                    const std::string& context) override;
  TimeoutPair batch_timeout() const override {
    return config_.route == LlmConfig::Route::kEcsProxy ? TimeoutPair{10, 150} : TimeoutPair{10, 90};
  }
  std::vector<std::string> secrets() const override { return {}; }

 private:
  // One attempt with `model`: the response, or none after a failure (the
  // session is made again). A non-200 status or a failure sets last_error.
  std::optional<ChatResponse> attempt(const std::string& url, const Json& body, TimeoutPair timeout,
                                      const std::string& model, const std::string& context, std::string& last_error);
  // Reads the credential afresh, so a session made after a failure uses the token held at that
  // moment.
  void create_session() { session_ = std::make_unique<http::Client>(session_headers(config_, cloud_)); }

  LlmConfig config_;
  providers::CloudManager& cloud_;
  Sleeper wait_;
  std::unique_ptr<http::Client> session_;
};

// An HTTP error status still returns a reply, which lets post decide by status; only an exception
// gives none. last_error is left untouched by a 200.
std::optional<ChatResponse> CloudChatEngine::attempt(const std::string& url, const Json& body, TimeoutPair timeout,
                                                     const std::string& model, const std::string& context,
                                                     std::string& last_error) {
  try {
    if (!session_) create_session();
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.set_json(body);
    request.timeout = http::Timeout{timeout.connect_s, timeout.read_s, std::nullopt};
    // The session headers carry the bearer credential, so a redirect is not followed. A 302 comes
    // back as an ordinary reply, which post treats as final.
    request.follow_redirects = false;
    http::Response response = session_->send(std::move(request));
    ChatResponse reply{response.status, std::move(response.body), std::nullopt};
    if (reply.status == 200) {
      if (model != config_.model) runtime::print_line("[" + context + "] Fallback model succeeded: " + text::one_line(model));
    } else {
      last_error = "HTTP " + std::to_string(reply.status) + ": " +
                   runtime::cut_redacted(text::sanitize_utf8(reply.body), 200);
    }
    return reply;
  } catch (const std::exception& e) {
    last_error = e.what();
    // Errors while closing are ignored so that last_error keeps the original cause and a new
    // session can replace the broken one.
    try {
      if (session_) session_->close();
    } catch (...) {
    }
    create_session();
    return std::nullopt;
  }
}

// Tries each candidate model up to max_retries times and returns the first 200. With two models
// and three retries that is at most six requests, with pauses of 1.5 and 3 seconds within each
// model's turn. A 400 ends everything after one request; a lasting 503 uses up the first model's
// attempts and then goes to the fallback. Failure is always an exception, never a non-200
// response.
ChatResponse CloudChatEngine::post(const std::string& url, const Json& payload, TimeoutPair timeout,
                                   int max_retries, const std::string& context) {
  std::string last_error;
  std::optional<ChatResponse> last_response;
  const std::vector<std::string> candidates = model_candidates(config_);
  for (std::size_t model_index = 0; model_index < candidates.size(); ++model_index) {
    const std::string& model = candidates[model_index];
    Json body = payload;
    body["model"] = model;
    if (model_index > 0) runtime::print_line("[" + context + "] Falling back to model: " + text::one_line(model));
    for (int attempt_index = 0; attempt_index < max_retries; ++attempt_index) {
      // Overwritten on each attempt, so after a transport failure it is empty and an earlier
      // status no longer influences the checks below.
      last_response = attempt(url, body, timeout, model, context, last_error);
      if (last_response && last_response->status == 200) return std::move(*last_response);
      // Leaves only the retry loop, but the test after it fails for the same response, so the
      // fallback model isn't tried either.
      if (last_response && !is_retryable_response(&*last_response)) break;
      // No pause follows a model's last attempt; the fallback starts straight away.
      if (attempt_index < max_retries - 1) wait_(1.5 * (attempt_index + 1));
    }
    const bool more = model_index + 1 < candidates.size();
    if (!more || !is_retryable_response(last_response ? &*last_response : nullptr)) break;
  }
  throw RuntimeError(context + " request failed after model fallback: " + last_error);
}

}  // namespace

// A local provider settles everything and the cloud settings are not read. Otherwise a configured
// proxy decides the base URL, and options.base_url counts only when there is none. For the model
// and key, a non-empty option goes before the configuration. Nothing is checked here; validate
// does that.
LlmConfig LlmConfig::resolve(const LLMTranslatorOptions& options, const providers::CloudManager& cloud) {
  LlmConfig config;
  if (options.local_provider) {
    config.route = Route::kLocal;
    config.local_provider = options.local_provider;
    config.model = options.local_provider->chat_model();
    config.base_url = options.local_provider->chat_base_url();
    return config;
  }
  std::string proxy_url = cloud.get_config_string("LLM_PROXY_URL");
  if (proxy_url.empty()) proxy_url = cloud.get_config_string("DEEPGRAM_PROXY_URL");
  config.model = non_empty(options.model) ? *options.model : cloud.get_config_string("LLM_MODEL");
  config.fallback_model = cloud.get_config_string("LLM_FALLBACK_MODEL", kDefaultFallbackModel);
  // The ECS route sends the user's session token, so it is chosen only for a proxy on the cloud's
  // own host. Any other proxy URL takes the edge route, which sends api_key and needs "/v1" added
  // to its base.
  if (!proxy_url.empty() && is_cloud_proxy_url(proxy_url, providers::CloudManager::base_url())) {
    config.route = Route::kEcsProxy;
    config.base_url = without_trailing_slashes(proxy_url);
  } else if (!proxy_url.empty()) {
    config.route = Route::kEdgeProxy;
    config.base_url = without_trailing_slashes(proxy_url) + "/v1";
  } else {
    config.base_url = non_empty(options.base_url)
                          ? *options.base_url
                          : cloud.get_config_string("SILICONFLOW_BASE_URL", TVL_LLM_PUBLIC_BASE_URL_DEFAULT);
  }
  std::string key = non_empty(options.api_key) ? *options.api_key : cloud.get_config_string("SILICONFLOW_API_KEY");
  if (key.empty() && !proxy_url.empty()) key = TVL_LLM_RELAY_KEY_DEFAULT;
  config.api_key = key;
  return config;
}

// Empty for the local and direct routes, which the constructor takes as nothing to print.
std::string LlmConfig::describe() const {
  switch (route) {
    case Route::kEcsProxy:
      return "LLM Routing through authenticated ECS proxy";
    case Route::kEdgeProxy:
      return "LLM Routing through legacy edge proxy";
    case Route::kLocal:
    case Route::kDirect:
      break;
  }
  return "";
}

// The ECS route is checked for a token first, then needs a model and key like the other cloud
// routes. Both missing settings are logged before the single throw, so one run shows everything
// that is absent.
void LlmConfig::validate(const providers::CloudManager& cloud) const {
  if (route == Route::kLocal) return;
  if (route == Route::kEcsProxy && !non_empty(cloud.get_token())) {
    throw ValueError("Authenticated ECS LLM proxy requires a user session token.");
  }
  const bool has_key = non_empty(api_key);
  if (has_key && !model.empty()) return;
  if (model.empty()) runtime::print_line("❌ Error: LLM_MODEL not found. Translation will fail.");
  if (!has_key) runtime::print_line("❌ Error: SILICONFLOW_API_KEY not found and no proxy configured.");
  throw ValueError("LLM Configuration incomplete.");
}

std::unique_ptr<ChatEngine> make_chat_engine(const LlmConfig& config, providers::CloudManager& cloud, Sleeper wait) {
  if (config.local()) return std::make_unique<LocalChatEngine>(config);
  return std::make_unique<CloudChatEngine>(config, cloud, std::move(wait));
}

// An absent credential would give a bare "Bearer " header; validate has already refused that case
// by the time LLMTranslator makes its engine.
http::Headers session_headers(const LlmConfig& config, const providers::CloudManager& cloud) {
  const std::string credential = config.route == LlmConfig::Route::kEcsProxy ? cloud.get_token().value_or("")
                                                                              : config.api_key.value_or("");
  return {{"Authorization", "Bearer " + credential}, {"Content-Type", "application/json"}};
}

// The main model comes first. A fallback that is empty or equal to it is left out, so the same
// model doesn't get a second round of attempts.
std::vector<std::string> model_candidates(const LlmConfig& config) {
  std::vector<std::string> candidates{config.model};
  if (non_empty(config.fallback_model) && *config.fallback_model != config.model) {
    candidates.push_back(*config.fallback_model);
  }
  return candidates;
}

// Null stands for an attempt that got no response and counts as temporary, like 429 and statuses
// from 500 up. A 401 or 404 would fail the same way again, so it is not retried.
bool is_retryable_response(const ChatResponse* response) {
  if (!response) return true;
  return response->status >= 500 || response->status == 429;
}

// Decides whether a proxy may receive the user's session token, so an unparsable URL on either
// side means no.
bool is_cloud_proxy_url(const std::string& proxy_url, const std::string& cloud_base) {
  auto proxy = parse_url(proxy_url);
  auto cloud = parse_url(cloud_base);
  if (!proxy || !cloud || cloud->host.empty()) return false;
  std::string host = proxy->host;
  std::string cloud_host = cloud->host;
  // A single trailing dot, the fully qualified form of a host name, is dropped so both spellings
  // compare equal.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!cloud_host.empty() && cloud_host.back() == '.') cloud_host.pop_back();
  // Accepts the cloud host itself or a subdomain of it. With cloud host "foo.bar", "a.foo.bar"
  // passes because a dot stands before the suffix, while "myfoo.bar" fails on the "y" there.
  const bool same_host = host == cloud_host || (host.size() > cloud_host.size() + 1 &&
                                                host.compare(host.size() - cloud_host.size(), cloud_host.size(),
                                                             cloud_host) == 0 &&
                                                host[host.size() - cloud_host.size() - 1] == '.');
  if (!same_host) return false;
  // Plain http is accepted only when the cloud base itself uses http; https is accepted with
  // either.
  if (proxy->scheme == "https") return true;
  return proxy->scheme == "http" && cloud->scheme == "http";
}

}  // namespace tvl::translation
