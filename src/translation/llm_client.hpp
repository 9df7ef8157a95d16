#pragma once
// LLMTranslator: the translation subsystem's client for OpenAI-compatible
// chat completions, one instance per translation action.
//
// Construction resolves the route once (LlmConfig of llm_engine.hpp: local
// provider, authenticated cloud proxy, legacy edge proxy or direct LLM
// service), prints its routing line, validates it and makes its ChatEngine.
// Every chat request goes through that engine (post_with_model_fallback);
// the operations built on it (single-text translation, batch translation,
// context brief, polish, compression) are members.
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
#include "translation/llm_engine.hpp"
#include "translation/translation_requests.hpp"

namespace tvl::translation {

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
  using Sleeper = translation::Sleeper;
  using TextsCallback = std::function<void(std::size_t start, const std::vector<std::string>& chunk)>;
  using OutcomesCallback =
      std::function<void(std::size_t start, const std::vector<CompressionOutcome>& chunk)>;

  // Throws ValueError "Authenticated ECS LLM proxy requires a user session
  // token." or "LLM Configuration incomplete." (after its log lines).
  explicit LLMTranslator(const LLMTranslatorOptions& options = {}, providers::CloudManager& cloud = providers::cloud_manager());
  // The engine waits through this instance: neither copied nor moved.
  LLMTranslator(const LLMTranslator&) = delete;
  LLMTranslator& operator=(const LLMTranslator&) = delete;

  // Replaces the wait between attempts (tests).
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

  // Prompt constants shared by the operations.
  static const std::string COMPLETE_MEANING_RULE;
  static const std::string BUDGET_RULE;
  static constexpr std::size_t SUMMARY_MAX_INPUT_CHARS = 6000;
  static const std::string COMPRESS_SYSTEM;

  // ---- routing and requests ----
  std::string chat_url() const;
  // The engine's call (ChatEngine::post).
  ChatResponse post_with_model_fallback(const std::string& url, const Json& payload, TimeoutPair timeout,
                                        int max_retries, const std::string& context = "LLM") {
    return engine_->post(url, payload, timeout, max_retries, context);
  }
  std::vector<std::string> local_provider_secrets() const { return engine_->secrets(); }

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
  // The validated route: a client whose route does not validate is never made.
  const LlmConfig& config() const { return config_; }
  bool local_mode() const { return config_.local(); }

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
  TimeoutPair batch_timeout() const { return engine_->batch_timeout(); }
  void wait(double seconds) const;

  providers::CloudManager& cloud_;
  LlmConfig config_;
  std::unique_ptr<ChatEngine> engine_;
  Sleeper sleeper_;
};

}  // namespace tvl::translation
