#include "translation/llm_client.hpp"

#include <curl/curl.h>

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

#ifndef TVL_LLM_RELAY_KEY_DEFAULT
#define TVL_LLM_RELAY_KEY_DEFAULT "kqd-relay-badge"
#endif
#ifndef TVL_LLM_PUBLIC_BASE_URL_DEFAULT
#define TVL_LLM_PUBLIC_BASE_URL_DEFAULT "https://api.siliconflow.cn/v1"
#endif

namespace tvl::translation {
namespace {

constexpr const char* kDefaultFallbackModel = "Qwen/Qwen3-8B";


struct UrlParts {
  std::string scheme;
  std::string host;
};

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
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return parts;
}

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

bool is_cloud_proxy_url(const std::string& proxy_url, const std::string& cloud_base) {
  auto proxy = parse_url(proxy_url);
  auto cloud = parse_url(cloud_base);
  if (!proxy || !cloud || cloud->host.empty()) return false;
  std::string host = proxy->host;
  std::string cloud_host = cloud->host;
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!cloud_host.empty() && cloud_host.back() == '.') cloud_host.pop_back();
  const bool same_host = host == cloud_host || (host.size() > cloud_host.size() + 1 &&
                                                host.compare(host.size() - cloud_host.size(), cloud_host.size(),
                                                             cloud_host) == 0 &&
                                                host[host.size() - cloud_host.size() - 1] == '.');
  if (!same_host) return false;
  if (proxy->scheme == "https") return true;
  return proxy->scheme == "http" && cloud->scheme == "http";
}

const std::string LLMTranslator::COMPLETE_MEANING_RULE =
    " This request has no length limit: translate every source item's complete meaning. Preserve every action, "
    "object, condition, sequence, option, qualifier, negation and logical relationship. Do not summarize, "
    "shorten, simplify, compress or omit details merely to sound concise; a longer faithful translation is "
    "correct. Only an explicit length-constrained rewrite request authorizes tightening the wording.";

LLMTranslator::LLMTranslator(const LLMTranslatorOptions& options, CloudManager& cloud) : cloud_(cloud) {
  local_mode_ = options.local_provider != nullptr;
  if (local_mode_) {
    local_provider_ = options.local_provider;
    model_name_ = local_provider_->chat_model();
    base_url_ = local_provider_->chat_base_url();
    use_external_ = true;
    return;
  }

  std::string proxy_url = cloud_.get_config_string("LLM_PROXY_URL");
  if (proxy_url.empty()) proxy_url = cloud_.get_config_string("DEEPGRAM_PROXY_URL");
  model_name_ = non_empty(options.model) ? *options.model : cloud_.get_config_string("LLM_MODEL");
  fallback_model_name_ = cloud_.get_config_string("LLM_FALLBACK_MODEL", kDefaultFallbackModel);

  if (!proxy_url.empty() && is_cloud_proxy_url(proxy_url, CloudManager::base_url())) {
    print_line("LLM Routing through authenticated ECS proxy");
    base_url_ = without_trailing_slashes(proxy_url);
    use_ecs_proxy_ = true;
  } else if (!proxy_url.empty()) {
    print_line("LLM Routing through legacy edge proxy");
    base_url_ = without_trailing_slashes(proxy_url) + "/v1";
  } else {
    base_url_ = non_empty(options.base_url)
                    ? *options.base_url
                    : cloud_.get_config_string("SILICONFLOW_BASE_URL", TVL_LLM_PUBLIC_BASE_URL_DEFAULT);
  }

  if (use_ecs_proxy_ && !non_empty(cloud_.get_token())) {
    throw ValueError("Authenticated ECS LLM proxy requires a user session token.");
  }

  std::string key = non_empty(options.api_key) ? *options.api_key : cloud_.get_config_string("SILICONFLOW_API_KEY");
  if (key.empty() && !proxy_url.empty()) key = TVL_LLM_RELAY_KEY_DEFAULT;
  api_key_ = key;

  if (!key.empty() && !model_name_.empty()) {
    use_external_ = true;
    create_session();
    return;
  }
  if (model_name_.empty()) print_line("❌ Error: LLM_MODEL not found. Translation will fail.");
  if (key.empty()) print_line("❌ Error: SILICONFLOW_API_KEY not found and no proxy configured.");
  throw ValueError("LLM Configuration incomplete.");
}

std::string LLMTranslator::chat_url() const { return translation::chat_url(base_url_); }

http::Headers LLMTranslator::build_session_headers() const {
  std::string credential;
  if (use_ecs_proxy_) {
    credential = cloud_.get_token().value_or("");
  } else {
    credential = api_key_.value_or("");
  }
  return {{"Authorization", "Bearer " + credential}, {"Content-Type", "application/json"}};
}

void LLMTranslator::create_session() { session_ = std::make_unique<http::Client>(build_session_headers()); }

std::vector<std::string> LLMTranslator::model_candidates() const {
  std::vector<std::string> candidates{model_name_};
  if (non_empty(fallback_model_name_) && *fallback_model_name_ != model_name_) {
    candidates.push_back(*fallback_model_name_);
  }
  return candidates;
}

bool LLMTranslator::is_retryable_response(const ChatResponse* response) {
  if (!response) return true;
  return response->status >= 500 || response->status == 429;
}

void LLMTranslator::wait(double seconds) const {
  if (sleeper_) {
    sleeper_(seconds);
  } else {
    sleep_seconds(seconds);
  }
}

std::vector<std::string> LLMTranslator::local_provider_secrets() const {
  if (!local_provider_) return {};
  return local_provider_->chat_secrets();
}

ChatResponse LLMTranslator::post_with_model_fallback(const std::string& url, const Json& payload,
                                                     TimeoutPair timeout, int max_retries,
                                                     const std::string& context) {
  if (local_mode_) {
    Json body = payload;
    body["model"] = model_name_;
    ChatResponse response;
    response.document = local_provider_->chat_completions(body);
    return response;
  }

  std::string last_error;
  std::optional<ChatResponse> last_response;
  const std::vector<std::string> candidates = model_candidates();
  for (std::size_t model_index = 0; model_index < candidates.size(); ++model_index) {
    const std::string& model = candidates[model_index];
    Json body = payload;
    body["model"] = model;
    if (model_index > 0) print_line("[" + context + "] Falling back to model: " + text::one_line(model));
    for (int attempt = 0; attempt < max_retries; ++attempt) {
      bool stop = false;
      try {
        if (!session_) create_session();
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.set_json(body);
        request.timeout = http::Timeout{timeout.connect_s, timeout.read_s, std::nullopt};
        request.follow_redirects = false;
        http::Response response = session_->send(std::move(request));
        last_response = ChatResponse{response.status, std::move(response.body), std::nullopt};
        if (last_response->status == 200) {
          if (model != model_name_) {
            print_line("[" + context + "] Fallback model succeeded: " + text::one_line(model));
          }
          return std::move(*last_response);
        }
        last_error = "HTTP " + std::to_string(last_response->status) + ": " +
                     text::utf8_slice(text::sanitize_utf8(last_response->body), 0, 200);
        stop = last_response->status < 500 && last_response->status != 429;
      } catch (const std::exception& e) {
        last_error = e.what();
        last_response.reset();
        try {
          if (session_) session_->close();
        } catch (...) {
        }
        create_session();
      }
      if (stop) break;
      if (attempt < max_retries - 1) wait(1.5 * (attempt + 1));
    }
    const bool more = model_index + 1 < candidates.size();
    if (!more || !is_retryable_response(last_response ? &*last_response : nullptr)) break;
  }
  throw RuntimeError(context + " request failed after model fallback: " + last_error);
}

std::string LLMTranslator::translate(const std::string& text, const std::string& target_lang,
                                     std::optional<long long> max_chars) {
  if (!use_external_) throw RuntimeError("LLM Service not initialized. Check API keys.");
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
    if (max_chars && *max_chars != 0) {
      prompt +=
          "This subtitle has very little time on screen, so use the most economical natural phrasing. It must "
          "still be a complete spoken sentence, and must keep numbers, proper nouns, negations, modality "
          "(can/may/should/must), URLs, model identifiers, percentages and monetary amounts.";
    } else {
      prompt += text::strip(COMPLETE_MEANING_RULE);
    }
    Json payload = Json::object();
    payload["model"] = model_name_;
    payload["messages"] = Json::array({Json{{"role", "system"}, {"content", "You are a professional translator."}},
                                       Json{{"role", "user"}, {"content", prompt}}});
    payload["temperature"] = 0.7;
    payload["enable_thinking"] = false;

    ChatResponse response = post_with_model_fallback(url, payload, TimeoutPair{10, 150}, 2, "ExternalTranslation");
    const Json document = response.json();
    const std::string translation = clean_response(choice_content(document, "Invalid API Response: ", std::string::npos));
    if (local_mode_ && translation.empty()) {
      throw LocalProviderError(LOCAL_RESPONSE_INVALID, "本地语言模型返回了空翻译。");
    }
    return translation;
  } catch (const std::exception& e) {
    print_line("[ExternalTranslation] Failed: " + text::one_line(text::sanitize_utf8(e.what())));
    throw;
  }
}

}  // namespace tvl::translation
