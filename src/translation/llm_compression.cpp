// Overflow compression of LLMTranslator: lines too long to say in their
// time are rewritten shorter, ten per chat request, each rewrite judged
// (type, emptiness, the cloud guards, length against the budget) into an
// outcome; a chunk whose request fails keeps its lines.
#include <algorithm>
#include <exception>
#include <optional>

#include "platform/text.hpp"
#include "providers/local/errors.hpp"
#include "runtime/log_tee.hpp"
#include "translation/llm_batch_detail.hpp"
#include "translation/llm_client.hpp"
#include "translation/llm_guards.hpp"
#include "translation/text_util.hpp"

namespace tvl::translation {

using namespace batch_detail;

// compress_batch replaces {lang}. The demand for same length and order matters because replies are
// matched to lines by position alone.
const std::string LLMTranslator::COMPRESS_SYSTEM =
    "You are a subtitle adapter for {lang} dubbing. Each input item has 'src' (the original subtitle line) and "
    "'current' (a {lang} translation that takes too long to say out loud). Rewrite each into the shortest "
    "wording a native speaker would still actually say: cut filler and redundancy, merge clauses, use "
    "contractions and shorter synonyms. Rules: (1) Return ONLY a JSON array of strings, same length and order as "
    "the input. (2) Every line must stay a COMPLETE, grammatical spoken sentence with its predicate intact — "
    "never a fragment, headline or telegraphic note. (3) The meaning must survive in full: never drop numbers, "
    "proper nouns, negations, or modality (can/may/should/must) — permission is not the same as a command. (4) "
    "Keep the original politeness level. (5) Do not merge, split, add or remove lines. (6) No explanations, no "
    "markdown. If a line is already as short as it naturally gets, return it unchanged rather than damaging it.";

// reason and error appear as keys only when they are not empty; the other five keys are always
// present.
Json CompressionOutcome::to_json() const {
  Json out = Json::object();
  out["status"] = status;
  out["text"] = text;
  out["chars"] = chars;
  out["max_chars"] = max_chars;
  out["over_budget"] = over_budget;
  if (!reason.empty()) out["reason"] = reason;
  if (!error.empty()) out["error"] = error;
  return out;
}

namespace {

// Builds an outcome around the text that will be kept: the rewrite if one is passed, otherwise the
// current line. chars and over_budget are measured on that kept text, so a failed line still
// reports whether it is too long. With max_chars 12, a kept text of 15 gives over_budget true;
// with max_chars 0 it stays false whatever the length.
CompressionOutcome compression_outcome(const std::string& current, long long max_chars, const std::string& status,
                                       const std::optional<std::string>& text = std::nullopt,
                                       const std::string& reason = "", const std::string& error = "") {
  CompressionOutcome o;
  o.status = status;
  o.text = text ? *text : current;
  o.chars = static_cast<long long>(text_length(o.text));
  o.max_chars = max_chars;
  o.over_budget = max_chars > 0 && o.chars > max_chars;
  o.reason = reason;
  o.error = error;
  return o;
}


// The request of one compression chunk: the system prompt, the video's
// brief when there is one, and the lines to shorten.
Json compression_messages(const std::string& system, const std::string& target_lang,
                          const std::string& context_summary, const Json& payload_items) {
  Json messages = Json::array({message("system", system)});
  // The brief goes in its own message ahead of the lines, and is left out entirely when empty.
  if (!context_summary.empty()) {
    messages.push_back(message("user",
                               "Background brief for this video (synopsis, terminology, speakers, tone). Keep term "
                               "translations and tone consistent:\n" +
                                   context_summary));
  }
  messages.push_back(message("user", "Rewrite each line into the shortest natural spoken " + target_lang +
                                         " that still says everything it says now, as a complete sentence. Return a "
                                         "JSON array of strings only.\n\n" +
                                         prompt_json(payload_items)));
  return messages;
}

// The reply's array of rewrites, one per line of the chunk.
Json compression_array(const ChatResponse& response, std::size_t expected, bool local_mode,
                       const std::vector<std::string>& secrets) {
  const ReplyArrayTexts texts{"本地语言模型返回的压缩结果无法解析。", "本地语言模型没有返回压缩结果数组。",
                              "本地语言模型返回的压缩结果数量与输入不一致。", "Compress parse failed: not a list"};
  // The callback runs for a cloud reply of the wrong length: it logs the warning and hands back
  // the same text for the error. That error reaches compress_chunk's handler, which keeps the
  // whole chunk's lines, since a short or long array can't be matched to lines by position.
  return reply_array(response, expected, local_mode, secrets, texts, [&](std::size_t got) {
    const std::string warning = "[CompressTranslation] Warning: Length mismatch. Expected " +
                                std::to_string(expected) + ", got " + std::to_string(got) + ".";
    runtime::print_line(warning);
    return warning;
  });
}

// The guards on a rewrite (cloud mode only): control characters, protected
// entities, lost meaning. The failed outcome, or none when it passes.
std::optional<CompressionOutcome> guard_rewrite(const std::string& current, long long budget,
                                                const std::string& rewrite, const std::string& target_lang) {
  // The first guard that objects decides the reason. Each failure passes no text, so the outcome
  // keeps the current line and the rewrite is dropped.
  if (unsafe_compression_output(rewrite)) {
    return compression_outcome(current, budget, "failed", std::nullopt, "unsafe_result_text",
                               "模型返回文本包含不安全控制字符，已保留原译文");
  }
  const std::string entity = protected_entity_error(current, rewrite);
  if (!entity.empty()) {
    return compression_outcome(current, budget, "failed", std::nullopt, "protected_entities_changed", entity);
  }
  const std::string meaning = meaning_regression_error(current, rewrite, target_lang);
  if (!meaning.empty()) {
    return compression_outcome(current, budget, "failed", std::nullopt, "meaning_regression", meaning);
  }
  return std::nullopt;
}

// One line's outcome from its element of the reply.
CompressionOutcome judge_rewrite(Json element, const std::string& current, long long budget,
                                 const std::string& target_lang, bool local_mode, const Json& parsed,
                                 const std::vector<std::string>& secrets) {
  // Models sometimes wrap each string in an object. A truthy "text" wins over "draft", so {"text":
  // "", "draft": "Go"} yields "Go"; an object with neither becomes "" and is handled below as an
  // empty result. A truthy value that isn't a string, such as {"text": 5}, falls through to the
  // type check.
  if (element.is_object()) {
    if (pyjson::truthy(element.value("text", Json()))) {
      element = element["text"];
    } else if (pyjson::truthy(element.value("draft", Json()))) {
      element = element["draft"];
    } else {
      element = "";
    }
  }
  if (!element.is_string()) {
    // A bad element in local mode throws and so ends the whole compress_batch call, with the full
    // reply as detail. In cloud mode it costs just this one line, which keeps its current text.
    if (local_mode) {
      throw providers::local::LocalProviderError(providers::local::LOCAL_RESPONSE_INVALID, "本地语言模型返回了非文本压缩结果。",
                               with_detail(providers::local::DetailValue(parsed), secrets));
    }
    return compression_outcome(current, budget, "failed", std::nullopt, "invalid_result_type",
                               "模型返回了非文本结果，已保留原译文");
  }
  // Stripping comes before the emptiness and length checks, so a reply of spaces counts as empty
  // and padding doesn't count towards the budget.
  const std::string rewrite = text::strip(element.get_ref<const std::string&>());
  if (rewrite.empty()) {
    if (local_mode) {
      throw providers::local::LocalProviderError(providers::local::LOCAL_RESPONSE_INVALID, "本地语言模型返回了空压缩结果。",
                               with_detail(providers::local::DetailValue(parsed), secrets));
    }
    return compression_outcome(current, budget, "failed", std::nullopt, "empty_result", "模型返回空文本，已保留原译文");
  }
  // Local rewrites skip these guards and go straight to the length comparison.
  if (!local_mode) {
    if (std::optional<CompressionOutcome> refused = guard_rewrite(current, budget, rewrite, target_lang)) {
      return *refused;
    }
  }
  const auto rewrite_len = static_cast<long long>(text_length(rewrite));
  const auto current_len = static_cast<long long>(text_length(current));
  // An equal length also counts as no gain, and the current text is kept. For a current line of 20
  // and a rewrite of 20, a budget of 15 gives "unchanged" with "over_budget", and a budget of 25
  // gives "unchanged" with "not_shorter".
  if (rewrite_len >= current_len) {
    const bool over = budget > 0 && current_len > budget;
    return compression_outcome(current, budget, "unchanged", std::nullopt, over ? "over_budget" : "not_shorter");
  }
  // Reached only by a rewrite that is really shorter; without a budget there is nothing to judge
  // it by, so the current line stays. A rewrite that is no shorter has already returned
  // "unchanged", even with budget 0.
  if (budget == 0) {
    return compression_outcome(current, budget, "failed", std::nullopt, "invalid_budget", "缺少有效的压缩字数预算");
  }
  // A shorter rewrite is kept even when it misses the budget, as it is still an improvement: from
  // 30 to 22 with a budget of 18 gives "shortened", reason "over_budget" and the over_budget flag
  // set.
  if (rewrite_len > budget) return compression_outcome(current, budget, "shortened", rewrite, "over_budget");
  return compression_outcome(current, budget, "shortened", rewrite);
}

}  // namespace

// Returns one outcome per item in input order, because each chunk yields as many outcomes as it
// has lines. Empty input makes no request and returns an empty list. In local mode a failing chunk
// throws out of here, and the outcomes of earlier chunks reach the caller only through
// progress_cb.
std::vector<CompressionOutcome> LLMTranslator::compress_batch(const std::vector<CompressionWork>& items,
                                                              const std::string& target_lang,
                                                              const std::string& context_summary,
                                                              const OutcomesCallback& progress_cb) {
  const std::string system = replace_all(COMPRESS_SYSTEM, "{lang}", target_lang);
  const std::string url = chat_url();
  std::vector<CompressionOutcome> results;
  for (std::size_t i = 0; i < items.size(); i += kBatchSize) {
    // The end is clamped to the list: 23 items give chunks starting at 0, 10 and 20, the last
    // holding 3.
    const std::vector<CompressionWork> chunk(items.begin() + i, items.begin() + std::min(items.size(), i + kBatchSize));
    const auto outcomes = compress_chunk(chunk, url, system, target_lang, context_summary);
    results.insert(results.end(), outcomes.begin(), outcomes.end());
    if (progress_cb) {
      // A standard exception from the callback is swallowed, so a failing progress report doesn't
      // lose the finished outcomes or stop later chunks.
      try {
        progress_cb(i, outcomes);
      } catch (const std::exception&) {
      }
    }
  }
  return results;
}

// Sends one request for the chunk and judges the reply line by line. currents, budgets and
// payload_items are filled together, so index j means the same line in all three and in the reply.
std::vector<CompressionOutcome> LLMTranslator::compress_chunk(const std::vector<CompressionWork>& chunk,
                                                              const std::string& url, const std::string& system,
                                                              const std::string& target_lang,
                                                              const std::string& context_summary) {
  std::vector<std::string> currents;
  std::vector<long long> budgets;
  Json payload_items = Json::array();
  for (const auto& item : chunk) {
    currents.push_back(item.current);
    // A negative limit becomes 0, the value that judge_rewrite and compression_outcome treat as no
    // budget.
    budgets.push_back(std::max(0LL, item.max_chars.whole()));
    payload_items.push_back(Json{{"src", item.src}, {"current", currents.back()}});
  }
  const Json body = chat_body(config_.model, compression_messages(system, target_lang, context_summary, payload_items));
  const std::vector<std::string> secrets = local_provider_secrets();

  try {
    ChatResponse response = post_with_model_fallback(url, body, batch_timeout(), kBatchAttempts, "CompressTranslation");
    // The array's length has been checked against the chunk here, so parsed[j] below stays in
    // range.
    const Json parsed = compression_array(response, chunk.size(), local_mode(), secrets);
    std::vector<CompressionOutcome> outcomes;
    for (std::size_t j = 0; j < chunk.size(); ++j) {
      outcomes.push_back(judge_rewrite(parsed[j], currents[j], budgets[j], target_lang, local_mode(), parsed, secrets));
    }
    return outcomes;
  } catch (const std::exception& e) {
    // Local errors go to the caller unchanged. On the cloud routes the chunk is given up instead:
    // every line gets a "failed" outcome with its current text, and outcomes already judged in the
    // try block are discarded.
    if (local_mode()) throw;
    // The message is also stored in each outcome's error, which to_json may write out, so it is
    // made valid UTF-8 first; only the log copy is folded to one line.
    const std::string message = text::sanitize_utf8(e.what());
    runtime::print_line("[CompressTranslation] Chunk failed, keeping current text: " + text::one_line(message));
    std::vector<CompressionOutcome> failed;
    for (std::size_t j = 0; j < chunk.size(); ++j) {
      failed.push_back(compression_outcome(currents[j], budgets[j], "failed", std::nullopt, "upstream_error", message));
    }
    return failed;
  }
}

}  // namespace tvl::translation
