/*
 * Resolves a chat route once and translates single texts over it. The constructor turns options
 * and cloud configuration into an LlmConfig, logs and validates it, then builds the engine that
 * later requests go through. translate builds a prompt, posts it with post_with_model_fallback and
 * cleans the reply's content. Retry pauses come back from the engine to wait, so the engine
 * depends on this object staying where it is.
 */
#include "translation/llm_client.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "platform/py_text.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/sleep.hpp"
#include "providers/local/errors.hpp"
#include "runtime/log_tee.hpp"
#include "translation/llm_reply.hpp"
#include "translation/text_util.hpp"

namespace tvl::translation {

// Starts with a space so it can be appended to a prompt sentence; translate_external strips it
// because there it follows a blank line.
const std::string LLMTranslator::COMPLETE_MEANING_RULE =
    " This request has no length limit: translate every source item's complete meaning. Preserve every action, "
    "object, condition, sequence, option, qualifier, negation and logical relationship. Do not summarize, "
    "shorten, simplify, compress or omit details merely to sound concise; a longer faithful translation is "
    "correct. Only an explicit length-constrained rewrite request authorizes tightening the wording.";

LLMTranslator::LLMTranslator(const LLMTranslatorOptions& options, providers::CloudManager& cloud)
    : cloud_(cloud), config_(LlmConfig::resolve(options, cloud)) {
  // The routing line is printed before validation, so the log shows the chosen route even when
  // validate throws.
  if (const std::string route = config_.describe(); !route.empty()) runtime::print_line(route);
  config_.validate(cloud_);
  // The lambda reads sleeper_ when a wait happens, so set_sleeper also works after the engine has
  // been made.
  engine_ = make_chat_engine(config_, cloud_, [this](double seconds) { wait(seconds); });
}

std::string LLMTranslator::chat_url() const { return translation::chat_url(config_.base_url); }

void LLMTranslator::wait(double seconds) const {
  if (sleeper_) {
    sleeper_(seconds);
  } else {
    sleep_seconds(seconds);
  }
}

std::string LLMTranslator::translate(const std::string& text, const std::string& target_lang,
                                     std::optional<long long> max_chars) {
  return translate_external(text, target_lang, max_chars);
}

std::string LLMTranslator::translate_external(const std::string& text, const std::string& target_lang,
                                              std::optional<long long> max_chars) {
  try {
    const std::string url = chat_url();
    std::string prompt = "Translate the following text into " + target_lang +
                         ". Output ONLY the translated text. Do not output the original text. Do not explain "
                         "context. Do not provide citations or references. DO NOT output any reasoning or chain "
                         "of thought.\n\nText: " +
                         text + "\n\n";
    // The number itself is not put in the prompt: 12 and 40 give the same wording, while 0 counts
    // as no limit.
    if (max_chars && *max_chars != 0) {
      prompt +=
          "This subtitle has very little time on screen, so use the most economical natural phrasing. It must "
          "still be a complete spoken sentence, and must keep numbers, proper nouns, negations, modality "
          "(can/may/should/must), URLs, model identifiers, percentages and monetary amounts.";
    } else {
      prompt += text::strip(COMPLETE_MEANING_RULE);
    }
    Json payload = Json::object();
    payload["model"] = config_.model;
    payload["messages"] = Json::array({Json{{"role", "system"}, {"content", "You are a professional translator."}},
                                       Json{{"role", "user"}, {"content", prompt}}});
    payload["temperature"] = 0.7;
    payload["enable_thinking"] = false;

    ChatResponse response = post_with_model_fallback(url, payload, TimeoutPair{10, 150}, 2, "ExternalTranslation");
    const Json document = response.json();
    const std::string translation =
        clean_response(choice_content(document, "Invalid API Response: ", std::string::npos));
    // An empty translation is an error in local mode; on the cloud routes it is returned to the
    // caller as an empty string.
    if (local_mode() && translation.empty()) {
      throw providers::local::LocalProviderError(providers::local::LOCAL_RESPONSE_INVALID, "本地语言模型返回了空翻译。");
    }
    return translation;
  } catch (const std::exception& e) {
    // Logs on one line, then rethrows the same exception, so callers can still tell a
    // LocalProviderError from others.
    runtime::print_line("[ExternalTranslation] Failed: " + text::one_line(text::sanitize_utf8(e.what())));
    throw;
  }
}

}  // namespace tvl::translation
