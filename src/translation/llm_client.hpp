#pragma once
// LLMTranslator: the translation subsystem's client for OpenAI-compatible
// chat completions, one instance per translation action.
//
// Construction picks one route for the instance's requests, once:
//   - local provider: every request goes to the given LocalChatProvider;
//   - authenticated cloud proxy: the proxy URL (LLM_PROXY_URL, else
//     DEEPGRAM_PROXY_URL) is on the cloud service's host (the host itself or
//     a dot-bounded subdomain, https unless the cloud base is http); the
//     session token is the credential;
//   - legacy edge proxy: any other proxy URL, base + "/v1", with the API key
//     or the built-in relay placeholder key;
//   - direct LLM service: no proxy URL; SILICONFLOW_BASE_URL and
//     SILICONFLOW_API_KEY.
// Every chat request goes through post_with_model_fallback (retries of
// transport failures, 429 and 5xx; then the fallback model). The operations
// built on it (single-text translation, batch translation, context brief,
// polish, compression) are members too.
//
// One thread at a time. Waits go through an injectable sleeper. Requests are
// never redirected; headers and bodies are never logged.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/pyjson.hpp"
#include "providers/cloud_manager.hpp"
#include "translation/chat_model.hpp"
#include "translation/translation_requests.hpp"

namespace tvl::translation {

struct LLMTranslatorOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::shared_ptr<LocalChatProvider> local_provider;  // local-provider mode when set
};

// The outcome of one line of overflow compression.
struct CompressionOutcome {
  std::string status;  // "shortened", "unchanged" or "failed"
  std::string text;
  long long chars = 0;
  long long max_chars = 0;
  bool over_budget = false;
  std::string reason;  // "" when none
  std::string error;   // "" when none
  // {"status", "text", "chars", "max_chars", "over_budget"[, "reason"][, "error"]}
  Json to_json() const;
};

class LLMTranslator {
 public:
  using Sleeper = std::function<void(double seconds)>;
  using TextsCallback = std::function<void(std::size_t start, const std::vector<std::string>& chunk)>;
  using OutcomesCallback =
      std::function<void(std::size_t start, const std::vector<CompressionOutcome>& chunk)>;

  // Throws ValueError "Authenticated ECS LLM proxy requires a user session
  // token." or "LLM Configuration incomplete." (after its log lines).
  explicit LLMTranslator(const LLMTranslatorOptions& options = {}, CloudManager& cloud = cloud_manager());

  // Replaces the wait between attempts (tests).
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

  // Prompt constants shared by the operations.
  static const std::string COMPLETE_MEANING_RULE;
  static const std::string BUDGET_RULE;
  static constexpr std::size_t SUMMARY_MAX_INPUT_CHARS = 6000;
  static const std::string COMPRESS_SYSTEM;

  // ---- routing and requests ----
  std::string chat_url() const;
  http::Headers build_session_headers() const;
  std::vector<std::string> model_candidates() const;
  static bool is_retryable_response(const ChatResponse* response);
  // The first status-200 response, or RuntimeError(context + " request
  // failed after model fallback: " + the last error). Local-provider mode:
  // one provider call, its errors unchanged.
  ChatResponse post_with_model_fallback(const std::string& url, const Json& payload, TimeoutPair timeout,
                                        int max_retries, const std::string& context = "LLM");
  std::vector<std::string> local_provider_secrets() const;

  // ---- operations ----
  std::string translate(const std::string& text, const std::string& target_lang = "English",
                        std::optional<long long> max_chars = std::nullopt);
  std::vector<std::string> translate_batch(const std::vector<std::string>& texts,
                                           const std::string& target_lang = "English",
                                           const std::string& prompt_style = "fast",
                                           const std::optional<std::vector<long long>>& budgets = std::nullopt);
  std::string summarize_for_polish(const std::vector<std::string>& texts,
                                   const std::string& target_lang = "English");
  std::vector<std::string> polish_batch(const std::vector<std::string>& texts,
                                        const std::vector<std::string>& drafts,
                                        const std::string& target_lang = "English",
                                        const std::string& prompt_style = "fast",
                                        const TextsCallback& progress_cb = nullptr,
                                        const std::string& context_summary = "",
                                        const std::optional<std::vector<long long>>& budgets = std::nullopt);
  std::vector<CompressionOutcome> compress_batch(const std::vector<CompressionWork>& items,
                                                 const std::string& target_lang = "English",
                                                 const std::string& context_summary = "",
                                                 const OutcomesCallback& progress_cb = nullptr);

  // ---- state (read by the operations and tests) ----
  bool local_mode() const { return local_mode_; }
  bool use_ecs_proxy() const { return use_ecs_proxy_; }
  bool use_external() const { return use_external_; }
  const std::string& model_name() const { return model_name_; }
  const std::optional<std::string>& fallback_model_name() const { return fallback_model_name_; }
  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& api_key() const { return api_key_; }

 private:
  std::string translate_external(const std::string& text, const std::string& target_lang,
                                 std::optional<long long> max_chars);
  std::vector<std::string> translate_chunk_line_by_line(const std::vector<std::string>& chunk,
                                                        const std::string& target_lang,
                                                        const std::optional<std::vector<long long>>& budgets);
  std::vector<std::string> translate_one_batch(const std::vector<std::string>& chunk,
                                               const std::optional<std::vector<long long>>& chunk_budgets,
                                               const std::string& system_prompt,
                                               const std::string& user_template, const std::string& target_lang);
  std::vector<CompressionOutcome> compress_chunk(const std::vector<CompressionWork>& chunk,
                                                 const std::string& url, const std::string& system,
                                                 const std::string& target_lang, const std::string& context_summary);
  TimeoutPair batch_timeout() const;
  void create_session();
  void wait(double seconds) const;

  CloudManager& cloud_;
  bool local_mode_ = false;
  std::shared_ptr<LocalChatProvider> local_provider_;
  std::string model_name_;
  std::optional<std::string> fallback_model_name_;
  std::string base_url_;
  std::optional<std::string> api_key_;
  bool use_ecs_proxy_ = false;
  bool use_external_ = false;
  std::unique_ptr<http::Client> session_;
  Sleeper sleeper_;
};

// Whether a proxy URL belongs to the cloud service `cloud_base` (its host, or
// a dot-bounded subdomain of it, case-insensitive; https, or http when the
// cloud base itself is http). Unparsable URLs do not.
bool is_cloud_proxy_url(const std::string& proxy_url, const std::string& cloud_base);

}  // namespace tvl::translation
