// The batch operations of LLMTranslator: first-pass batch translation with
// its cue-by-cue fallback, the context brief, and the polish pass. Ten cues
// per chat request; a reply must hold exactly one element per cue, in cue
// order. Overflow compression lives in llm_compression.cpp.
#include <exception>
#include <functional>

#include "providers/local/errors.hpp"
#include "runtime/log_tee.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "translation/llm_batch_detail.hpp"
#include "translation/llm_client.hpp"
#include "translation/llm_guards.hpp"
#include "translation/llm_reply.hpp"
#include "platform/py_text.hpp"
#include "translation/text_util.hpp"
#include "runtime/run_secrets.hpp"

namespace tvl::translation {
namespace {

// Sends subtitle lines to a chat model in chunks and maps each reply back to its lines by
// position. translate_batch passes each chunk to translate_one_batch, which turns to
// translate_chunk_line_by_line when a cloud reply cannot be used; polish_batch keeps the chunk's
// drafts instead. The text from summarize_for_polish is meant for the context_summary argument of
// polish_batch, where an empty string means no brief. Local mode rethrows errors caught around the
// model calls, while cloud mode mostly logs them and carries on with weaker text. Budgets never
// cut text here; they only mark items as tight for the model.
struct Preset {
  const char* system;
  const char* user;
};

// An unknown or empty style is not an error: it gets the colloquial preset at the end. The system
// text holds only {lang}, while the user text also holds {input}, so the two are filled by
// different code.
Preset prompt_preset(const std::string& style) {
  if (style == "standard") {
    return {"You are a professional subtitle translator. Translate each input subtitle line into {lang}. Rules: "
            "(1) Return ONLY a valid JSON array of strings. (2) Same number of elements as input, same order. "
            "(3) Do NOT merge, split, add, or remove lines. (4) Preserve tone, style, named entities. (5) No "
            "explanations, no markdown fences.",
            "Translate to {lang}. Return a JSON array of the same length. No extra text.\n\nInput:\n{input}"};
  }
  if (style == "professional") {
    return {"You are an expert translator specializing in professional and technical content. Translate subtitle "
            "lines into {lang} with precision and formal register. Rules: (1) Return ONLY a valid JSON array of "
            "strings, same length and order as input. (2) Do NOT merge, split, add, or remove lines. (3) Formal, "
            "domain-appropriate vocabulary; no colloquialisms. (4) Consistent technical terms and proper nouns "
            "across all lines. (5) Faithful translation — do NOT paraphrase or simplify. (6) JSON only. No "
            "explanations, no markdown.",
            "Translate to {lang} using formal, professional language. Output a JSON array of exactly the same "
            "length. No extra text.\n\nInput:\n{input}"};
  }
  return {"You are a subtitle translator. Output ONLY a JSON array of translated strings, same length as input, "
          "same order. Natural, colloquial tone. No explanations.",
          "Translate to {lang}. Return a JSON array only.\n\n{input}"};
}

// The prompts name the keys 'src' and 'draft', which must stay the same as the item keys
// polish_batch writes. Unknown styles fall through to the colloquial preset, as in prompt_preset.
Preset polish_preset(const std::string& style) {
  if (style == "standard") {
    return {"You are a professional subtitle translation editor. Each input item has 'src' (original subtitle "
            "line) and 'draft' (machine translation into {lang}). Rules: (1) Return ONLY a valid JSON array of "
            "strings — the corrected translations. (2) Same number of elements as input, same order. (3) Do NOT "
            "merge, split, add, or remove lines. (4) Fix mistranslated words, terminology and unnatural phrasing "
            "based on 'src'. (5) Preserve tone, style, named entities. (6) If a draft is empty, translate 'src' "
            "from scratch. (7) No explanations, no markdown fences.",
            "Review each draft against its source and return the corrected {lang} translations as a JSON array "
            "of the same length. No extra text.\n\nInput:\n{input}"};
  }
  if (style == "professional") {
    return {"You are an expert translation reviewer specializing in professional and technical content. Each "
            "input item has 'src' (original subtitle line) and 'draft' (machine translation into {lang}). Rules: "
            "(1) Return ONLY a valid JSON array of strings, same length and order as input. (2) Do NOT merge, "
            "split, add, or remove lines. (3) Correct mistranslated technical terms and proper nouns; keep them "
            "consistent across all lines. (4) Formal, domain-appropriate register; no colloquialisms. (5) "
            "Faithful to 'src' — do NOT paraphrase or simplify. (6) If a draft is empty, translate 'src' from "
            "scratch. (7) JSON only. No explanations, no markdown.",
            "Review each draft against its source and return the corrected {lang} translations as a JSON array "
            "of exactly the same length. No extra text.\n\nInput:\n{input}"};
  }
  return {"You are a subtitle translation editor. Each input item has 'src' (original) and 'draft' (machine "
          "translation into {lang}). Fix mistranslations, wrong terms and awkward wording; keep the tone natural "
          "and colloquial. If a draft is empty, translate 'src' yourself. Output ONLY a JSON array of corrected "
          "{lang} strings, same length as input, same order. No explanations.",
          "Polish these draft translations into fluent {lang}. Return a JSON array of strings only.\n\n{input}"};
}


// The user prompt: the language first, so a "{lang}" inside a cue reaches
// the model unchanged.
std::string fill_user_template(const std::string& tmpl, const std::string& lang, const std::string& input) {
  return replace_all(replace_all(tmpl, "{lang}", lang), "{input}", input);
}

bool is_blank(const std::string& text) { return text::strip(text).empty(); }

// The encoding of what() is not guaranteed, so the bytes are sanitized before the text is folded
// into one line for the log.
std::string error_text(const std::exception& e) { return text::one_line(text::sanitize_utf8(e.what())); }

// The reply document for an error detail: decoded when it is JSON, else the
// body text.
providers::local::DetailValue reply_detail(const ChatResponse& response) {
  // This runs while another error is being built, so a body that is not JSON must not throw out of
  // here and replace that error; the raw bytes are attached instead.
  try {
    return providers::local::DetailValue(response.json());
  } catch (const std::exception&) {
    return providers::local::DetailValue(providers::local::RawBytes{response.body});
  }
}

}  // namespace

namespace batch_detail {

std::string prompt_json(const Json& value) {
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return pyjson::dumps(value, options);
}

Json chat_body(const std::string& model, Json messages) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["temperature"] = 0.3;
  // Not a standard chat-completions field. It can stay in the shared body because a
  // LocalChatProvider forwards only the keys its service takes.
  body["enable_thinking"] = false;
  return body;
}

Json message(const char* role, const std::string& content) { return Json{{"role", role}, {"content", content}}; }

// The secrets travel with the detail because the detail can be raw reply text.
providers::local::LocalErrorInfo with_detail(providers::local::DetailValue detail, const std::vector<std::string>& secrets) {
  providers::local::LocalErrorInfo info;
  info.user_detail = std::move(detail);
  info.secrets = secrets;
  return info;
}

// The reply's JSON array of `expected` elements. `cloud_mismatch` gives the
// cloud mode's error text for an array of another length.
Json reply_array(const ChatResponse& response, std::size_t expected, bool local_mode,
                 const std::vector<std::string>& secrets, const ReplyArrayTexts& texts,
                 const std::function<std::string(std::size_t)>& cloud_mismatch) {
  std::optional<Json> parsed;
  try {
    parsed = extract_array_content(response);
  } catch (const std::exception&) {
    // In local mode every extraction failure becomes the same LOCAL_RESPONSE_INVALID error with
    // the reply attached. Cloud mode rethrows the caught exception with its type and message
    // unchanged.
    if (local_mode) {
      throw providers::local::LocalProviderError(providers::local::LOCAL_RESPONSE_INVALID, texts.local_unparsable,
                               with_detail(reply_detail(response), secrets));
    }
    throw;
  }
  // An empty optional and a JSON value that is not an array are handled alike, so the code below
  // can rely on having an array.
  if (!parsed || !parsed->is_array()) {
    if (local_mode) {
      throw providers::local::LocalProviderError(providers::local::LOCAL_RESPONSE_INVALID, texts.local_not_array,
                               with_detail(reply_detail(response), secrets));
    }
    throw RuntimeError(texts.cloud_not_array);
  }
  // Elements are matched to cues by position only. With 9 strings for 10 cues there is no telling
  // which one is absent, so the whole reply is refused.
  if (parsed->size() != expected) {
    if (local_mode) {
      throw providers::local::LocalProviderError(providers::local::LOCAL_RESPONSE_INVALID, texts.local_mismatch, with_detail(providers::local::DetailValue(*parsed), secrets));
    }
    // The text is built only on this path, from the count actually received.
    throw RuntimeError(cloud_mismatch(parsed->size()));
  }
  return *parsed;
}

}  // namespace batch_detail

using namespace batch_detail;

// Begins with a space because it is appended straight to a system prompt. The word 'tight' must
// match the key that translate_one_batch and polish_batch set on their items.
const std::string LLMTranslator::BUDGET_RULE =
    " Some items carry 'tight': true — that line has very little time on screen, so choose the most economical "
    "natural phrasing: drop filler, prefer shorter synonyms, use contractions. Never buy brevity with grammar or "
    "meaning. Every output must remain a COMPLETE, natural spoken sentence with its predicate intact — never a "
    "fragment, headline or telegraphic note. Never drop numbers, proper nouns, negations, or modality "
    "(can/may/should/must): permission is not a command. Keep the original politeness level, and never merge or "
    "split lines. If a draft is already economical, leave it exactly as it is.";

// ---- first-pass batch translation -------------------------------------

std::vector<std::string> LLMTranslator::translate_batch(const std::vector<std::string>& texts,
                                                        const std::string& target_lang,
                                                        const std::string& prompt_style,
                                                        const std::optional<std::vector<long long>>& budgets) {
  std::vector<std::string> results;
  const Preset preset = prompt_preset(prompt_style);
  // Budgets count only when there is one for each text. For 12 texts, a list of 10 is ignored as a
  // whole rather than applied to the first 10.
  const bool use_budgets = budgets && !budgets->empty() && budgets->size() == texts.size();
  const std::string system_prompt =
      replace_all(preset.system, "{lang}", target_lang) + (use_budgets ? BUDGET_RULE : COMPLETE_MEANING_RULE);

  // With ten cues per request, 23 texts give the ranges 0-10, 10-20 and 20-23. An empty list sends
  // nothing and returns an empty result.
  for (std::size_t i = 0; i < texts.size(); i += kBatchSize) {
    const std::size_t end = std::min(texts.size(), i + kBatchSize);
    const std::vector<std::string> chunk(texts.begin() + i, texts.begin() + end);
    std::optional<std::vector<long long>> chunk_budgets;
    // Cut with the same bounds as the texts, so one index addresses both inside the chunk.
    if (use_budgets) chunk_budgets.emplace(budgets->begin() + i, budgets->begin() + end);
    const auto translated = translate_one_batch(chunk, chunk_budgets, system_prompt, preset.user, target_lang);
    // translate_one_batch returns one string per cue on both its normal and its fallback path,
    // which keeps results aligned with texts.
    results.insert(results.end(), translated.begin(), translated.end());
  }
  return results;
}

std::vector<std::string> LLMTranslator::translate_one_batch(const std::vector<std::string>& chunk,
                                                            const std::optional<std::vector<long long>>& chunk_budgets,
                                                            const std::string& system_prompt,
                                                            const std::string& user_template,
                                                            const std::string& target_lang) {
  Json input = Json::array();
  // With budgets each cue is sent as an object so that it can carry a flag; without them the input
  // is a plain array of strings. The expected reply is an array of strings in both cases.
  if (chunk_budgets && !chunk_budgets->empty()) {
    for (std::size_t j = 0; j < chunk.size(); ++j) {
      Json item = {{"src", chunk[j]}};
      const long long budget = (*chunk_budgets)[j];
      // A budget of 0 or less sets no limit. With a budget of 20, a source line of length 26 is
      // marked and one of exactly 20 is not; the key is left out rather than set to false.
      if (budget > 0 && static_cast<long long>(text_length(chunk[j])) > budget) item["tight"] = true;
      input.push_back(std::move(item));
    }
  } else {
    for (const auto& text : chunk) input.push_back(text);
  }
  const std::string user_prompt = fill_user_template(user_template, target_lang, prompt_json(input));
  const Json body =
      chat_body(config_.model, Json::array({message("system", system_prompt), message("user", user_prompt)}));
  // A request that fails for good ends the whole call.
  ChatResponse response = post_with_model_fallback(chat_url(), body, batch_timeout(), kBatchAttempts, "BatchTranslation");

  const std::vector<std::string> secrets = local_provider_secrets();
  // The request was made before this block, so only an unusable reply leads to the line-by-line
  // path. A request that failed for good is not repeated once per cue.
  try {
    const Json document = response.json();
    // Works from the inside out: the message text is taken from the reply, cleaned, and then
    // narrowed to its array before parsing. The prefix passed to choice_content is for its error
    // message.
    const std::string content = array_span(clean_response(choice_content(
        document, "Batch translation gateway route failure: expected LLM choices but got ")));
    const std::optional<Json> parsed = parse_translation_array(content);
    if (!parsed || !parsed->is_array()) {
      if (local_mode()) {
        throw providers::local::LocalProviderError(providers::local::LOCAL_RESPONSE_INVALID, "本地语言模型没有返回 JSON 字符串数组。",
                                 with_detail(providers::local::DetailValue(content), secrets));
      }
      // Thrown only in cloud mode and caught at the end of this function, so it ends as a log line
      // followed by the fallback, not as an error for the caller.
      throw RuntimeError("Batch translation parse failed: " + runtime::cut_redacted(content, 200));
    }
    // A surplus is refused as well as a shortage: 11 strings for 10 cues leave the mapping just as
    // unclear.
    if (parsed->size() != chunk.size()) {
      if (local_mode()) {
        throw providers::local::LocalProviderError(providers::local::LOCAL_RESPONSE_INVALID, "本地语言模型返回的翻译数量与输入不一致。",
                                 with_detail(providers::local::DetailValue(*parsed), secrets));
      }
      throw RuntimeError("Batch translation length mismatch. Expected " + std::to_string(chunk.size()) + ", got " +
                         std::to_string(parsed->size()) + "; positional mapping is ambiguous.");
    }
    // Filled by position, so the order here has to follow the fields of SanitizeOptions.
    const SanitizeOptions guard{local_mode(), secrets, !local_mode()};
    std::vector<std::string> out;
    for (std::size_t j = 0; j < chunk.size(); ++j) {
      // The source line is passed twice: once as the source, and again in the place where
      // polish_batch passes its fallback text, since no draft exists yet.
      out.push_back(sanitize_first_pass_output(chunk[j], (*parsed)[j], chunk[j], "BatchTranslation", guard));
    }
    return out;
  } catch (const std::exception& e) {
    // Local mode never reaches the line-by-line path from here; the error goes to the caller with
    // its type intact.
    if (local_mode()) throw;
    runtime::print_line("[BatchTranslation] Parse failed, falling back line-by-line: " + text::one_line(error_text(e)));
  }
  // Strings already collected in the block above are dropped with it, so the whole chunk is
  // translated again and no cue appears twice.
  return translate_chunk_line_by_line(chunk, target_lang, chunk_budgets);
}

std::vector<std::string> LLMTranslator::translate_chunk_line_by_line(
    const std::vector<std::string>& chunk, const std::string& target_lang,
    const std::optional<std::vector<long long>>& budgets) {
  const std::vector<std::string> secrets = local_provider_secrets();
  const SanitizeOptions guard{local_mode(), secrets, !local_mode()};
  std::vector<std::string> out;
  for (std::size_t index = 0; index < chunk.size(); ++index) {
    const std::string& text = chunk[index];
    // The block covers a single cue, so in cloud mode one failing line does not cost its
    // neighbours their translations.
    try {
      std::optional<long long> max_chars;
      if (budgets && index < budgets->size()) max_chars = (*budgets)[index];
      // A budget of 0 takes the same call as a missing one, without a limit; a budget of 18 is
      // handed to translate as max_chars.
      const std::string translation = max_chars && *max_chars != 0 ? translate(text, target_lang, *max_chars)
                                                                    : translate(text, target_lang);
      // The string is wrapped as JSON so that it goes through the same sanitizer as an element of
      // a batch reply.
      out.push_back(sanitize_first_pass_output(text, Json(translation), text, "BatchTranslation", guard));
    } catch (const std::exception& e) {
      if (local_mode()) throw;
      runtime::print_line("[BatchTranslation] Single-line fallback failed, keeping original: " + text::one_line(error_text(e)));
      // The source text fills the slot because the caller needs one entry per cue; skipping it
      // would shift all later lines.
      out.push_back(text);
    }
  }
  return out;
}

// ---- context brief ------------------------------------------------------

std::string LLMTranslator::summarize_for_polish(const std::vector<std::string>& texts,
                                                const std::string& target_lang) {
  std::string joined;
  bool first = true;
  for (const auto& text : texts) {
    // Blank cues are dropped because the brief is not mapped back to lines, and they would only
    // use up the input limit.
    if (is_blank(text)) continue;
    if (!first) joined += "\n";
    first = false;
    joined += text;
  }
  // With no texts, or only blank ones, the brief is empty and no request is sent.
  if (is_blank(joined)) return "";
  // Counted in characters, not bytes, so that the slices below cannot split a multi-byte
  // character.
  const auto length = static_cast<std::ptrdiff_t>(text::utf8_length(joined));
  if (length > static_cast<std::ptrdiff_t>(SUMMARY_MAX_INPUT_CHARS)) {
    // Keeps the beginning and the end and drops the middle. If the limit were 1000, a text of 1500
    // characters would keep 0-500 and 1000-1500. The separator comes on top, so the result can
    // exceed the limit by its 5 characters.
    const auto half = static_cast<std::ptrdiff_t>(SUMMARY_MAX_INPUT_CHARS / 2);
    joined = text::utf8_slice(joined, 0, half) + "\n...\n" + text::utf8_slice(joined, length - half, length);
  }
  // The section names are instructions to the model only: the reply is not parsed by section but
  // returned as plain text.
  const std::string system =
      "You are a subtitle localization assistant. Read the full source subtitles of a video and produce a compact "
      "background brief that a translator will use to keep terminology and tone consistent. Output plain text, no "
      "markdown, at most 250 words, with exactly these sections: Synopsis: 1-2 sentences. Terms: key technical "
      "terms, product names and proper nouns as 'source -> preferred " +
      target_lang + " translation', one per line — use natural, idiomatic " + target_lang +
      " equivalents, never literal calques of colloquial phrases or forms of address. If the source is short, "
      "infer terms from sparse domain clues; for Chinese tech/network slang, terms like 魔法 or 梯子 in proxy, "
      "process, port, client, network or VPN contexts usually mean proxy/VPN/circumvention tooling, not magic. "
      "Speakers: roles/relationships if inferable, described neutrally. Tone: register and style to preserve. No "
      "explanations outside these sections.";
  const Json body = chat_body(
      config_.model, Json::array({message("system", system), message("user", "Source subtitles:\n" + joined)}));
  // Called outside the block below, so an exception from it would reach the caller in cloud mode
  // too.
  const std::string url = chat_url();
  try {
    ChatResponse response = post_with_model_fallback(url, body, batch_timeout(), 2, "ContextSummary");
    const Json document = response.json();
    // A reply with missing or empty choices counts as having no brief, in local mode too, and
    // nothing is logged. The object test comes first so that value() is only asked of an object.
    if (!document.is_object() || !pyjson::truthy(document.value("choices", Json()))) return "";
    const std::string content = clean_response(choice_content(document, ""));
    // The brief is repeated in each polish request, so its length is capped here once.
    return runtime::cut_redacted(content, 2000);
  } catch (const std::exception& e) {
    // In cloud mode a failed brief only costs context: the empty string makes polish_batch leave
    // out the background message. In local mode the failure goes to the caller.
    if (local_mode()) throw;
    runtime::print_line("[ContextSummary] Failed, polishing without background: " + text::one_line(error_text(e)));
    return "";
  }
}

// ---- polish pass ----------------------------------------------------------

std::vector<std::string> LLMTranslator::polish_batch(const std::vector<std::string>& texts,
                                                     const std::vector<std::string>& drafts,
                                                     const std::string& target_lang,
                                                     const std::string& prompt_style,
                                                     const TextsCallback& progress_cb,
                                                     const std::string& context_summary,
                                                     const std::optional<std::vector<long long>>& budgets) {
  std::vector<std::string> results;
  const Preset preset = polish_preset(prompt_style);
  const bool use_budgets = budgets && !budgets->empty() && budgets->size() == texts.size();
  const std::string system_prompt =
      replace_all(preset.system, "{lang}", target_lang) + (use_budgets ? BUDGET_RULE : COMPLETE_MEANING_RULE);
  const std::string url = chat_url();
  // Rounds up, for the header text only: with ten per batch, 23 texts give 32 / 10 = 3 and 20
  // texts give 29 / 10 = 2.
  const std::size_t num_batches = (texts.size() + kBatchSize - 1) / kBatchSize;
  const std::vector<std::string> secrets = local_provider_secrets();
  const SanitizeOptions guard{local_mode(), secrets, !local_mode()};

  for (std::size_t i = 0; i < texts.size(); i += kBatchSize) {
    const std::size_t src_end = std::min(texts.size(), i + kBatchSize);
    const std::size_t draft_end = std::min(drafts.size(), i + kBatchSize);
    // drafts may be shorter than texts, and only positions that have both are sent. With 23 texts
    // and 15 drafts, the chunk at 10 has 5 pairs. The comparison with i keeps the unsigned
    // subtraction from wrapping once the drafts have run out, as at 20.
    const std::size_t pairs = std::min(src_end - i, draft_end > i ? draft_end - i : 0);
    std::vector<std::string> fallbacks;
    Json input = Json::array();
    for (std::size_t j = 0; j < pairs; ++j) {
      const std::string& src = texts[i + j];
      const std::string& draft = drafts[i + j];
      // Chosen before the request so that it is ready for both the sanitizer and the error path. A
      // blank draft falls back to the source line, which avoids an empty subtitle.
      fallbacks.push_back(is_blank(draft) ? src : draft);
      // The draft goes out as it is, even when blank, because the polish prompts tell the model to
      // translate 'src' in that case.
      Json item = {{"src", src}, {"draft", draft}};
      if (use_budgets) {
        const long long budget = (*budgets)[i + j];
        // Measured on the draft, whereas the first pass measures the source line: here the text to
        // be shortened already exists. A draft of length 30 against a budget of 24 is marked.
        if (budget > 0 && static_cast<long long>(text_length(draft)) > budget) item["tight"] = true;
      }
      input.push_back(std::move(item));
    }
    Json messages = Json::array({message("system", system_prompt)});
    // The brief is a message of its own between the system prompt and the batch, so its text never
    // passes through the placeholder replacement.
    if (!context_summary.empty()) {
      messages.push_back(message("user",
                                 "Background brief for this video (synopsis, terminology, speakers, tone). Follow "
                                 "its term translations and tone consistently:\n" +
                                     context_summary));
    }
    // i is a text offset, so it is divided down and counted from one: with ten per batch, offset
    // 20 is batch 3.
    const std::string header = "This is batch " + std::to_string(i / kBatchSize + 1) + " of " +
                               std::to_string(num_batches) + " from the same video.\n";
    messages.push_back(message("user", header + fill_user_template(preset.user, target_lang, prompt_json(input))));
    const Json body = chat_body(config_.model, std::move(messages));

    // Unlike the first pass, the request itself is inside the block, so in cloud mode a failed
    // request costs only the polishing of this chunk.
    try {
      ChatResponse response = post_with_model_fallback(url, body, batch_timeout(), kBatchAttempts, "PolishTranslation");
      // Filled by position: the local texts for an unparsable reply, a reply that is not an array
      // and a wrong count, then the cloud text for a reply that is not an array.
      const ReplyArrayTexts reply_texts{"本地语言模型返回的润色结果无法解析。", "本地语言模型没有返回润色结果数组。",
                                        "本地语言模型返回的润色结果数量与输入不一致。",
                                        "Polish parse failed: not a list"};
      // The callback holds references to locals, which is fine because reply_array calls it, if at
      // all, before returning.
      const Json parsed = reply_array(response, pairs, local_mode(), secrets, reply_texts, [&](std::size_t got) {
        return "Polish length mismatch. Expected " + std::to_string(pairs) + ", got " + std::to_string(got) +
               "; keeping the entire draft chunk.";
      });
      // Lines gather here and join results only when the whole chunk has passed. If they went in
      // one by one, an error at the fourth line would leave three entries in place and the handler
      // would then add the full set of fallbacks after them.
      std::vector<std::string> polished;
      for (std::size_t j = 0; j < pairs; ++j) {
        polished.push_back(sanitize_first_pass_output(texts[i + j], parsed[j], Json(fallbacks[j]),
                                                           "PolishTranslation", guard));
      }
      results.insert(results.end(), polished.begin(), polished.end());
    } catch (const std::exception& e) {
      // Lines from earlier chunks are not returned when this throws; progress_cb, if set, has
      // already been given them.
      if (local_mode()) throw;
      runtime::print_line("[PolishTranslation] Chunk failed, keeping machine draft: " + text::one_line(error_text(e)));
      results.insert(results.end(), fallbacks.begin(), fallbacks.end());
    }
    if (progress_cb) {
      // Progress reporting is a side matter, so a std::exception from the callback is swallowed
      // and the remaining chunks still run.
      try {
        // Passes the chunk's offset and a copy of the entries from there on. If drafts ran short,
        // results can be smaller than i, for instance 15 entries at offset 20; the minimum keeps
        // the iterator within bounds and the callback gets an empty list.
        progress_cb(i, std::vector<std::string>(results.begin() + std::min(i, results.size()), results.end()));
      } catch (const std::exception&) {
      }
    }
  }
  return results;
}

}  // namespace tvl::translation
