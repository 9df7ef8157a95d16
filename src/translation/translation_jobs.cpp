/*
 * Runs the three subtitle jobs, which are translating cues, shortening translated lines and
 * building a context brief, and turns their outcome into a JSON result. Each job builds its own
 * model client, and exceptions raised during the work become a failure result. Without a local
 * provider, translation first tries drafts from the translator service polished by the model, and
 * falls back to direct model translation if that path fails or the language is unsupported.
 * Partial results and percentages are emitted while the batches run.
 */
#include "translation/translation_jobs.hpp"

#include <cmath>
#include <exception>

#include "providers/cloud_manager.hpp"
#include "providers/local/errors.hpp"
#include "runtime/log_tee.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "translation/llm_client.hpp"
#include "translation/llm_guards.hpp"
#include "platform/py_text.hpp"

namespace tvl::translation {
namespace {

// The presence of a local provider also selects local mode in the jobs below. Without a given
// sleeper the client keeps its own way of waiting.
std::unique_ptr<LLMTranslator> make_client(const TranslationJobOptions& options) {
  LLMTranslatorOptions llm_options;
  llm_options.local_provider = options.local_provider;
  auto client = std::make_unique<LLMTranslator>(llm_options, options.cloud ? *options.cloud : providers::cloud_manager());
  if (options.sleeper) client->set_sleeper(options.sleeper);
  return client;
}

MsContext first_pass_context(const TranslationJobOptions& options) {
  return MsContext{options.cloud, options.sleeper};
}

// Returns null for a missing key; a key that holds null still gives a pointer. The pointer refers
// into `object` and is valid only while that lives unchanged.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string one_line_message(const std::exception& e) { return text::one_line(text::sanitize_utf8(e.what())); }

// In local mode the error is handed to the provider's own conversion and nothing is logged here.
// Otherwise the log gets a one-line form, while the result carries the message unchanged.
Json failure(const std::exception& e, bool local_mode, const char* log_prefix) {
  if (local_mode) return providers::local::local_error_result(e);
  runtime::debug_log(std::string(log_prefix) + one_line_message(e));
  return Json{{"success", false}, {"error", e.what()}};
}

}  // namespace

// Budgets apply to all cues or to none: if one cue lacks a usable value the whole list is dropped,
// since entries are matched to lines by position. Values below 1 are raised to 1, so 12 and 0
// become 12 and 1, while 12 and a missing budget give none.
std::optional<std::vector<long long>> budget_list(const std::vector<TranslationCue>& cues) {
  bool any = false;
  for (const auto& cue : cues) any = any || cue.has_budget;
  if (!any) return std::nullopt;
  std::vector<long long> budgets;
  for (const auto& cue : cues) {
    if (!cue.budget) return std::nullopt;
    budgets.push_back(std::max(1LL, *cue.budget));
  }
  return budgets;
}

// Splits the texts into events of at most `chunk_size`, which must be above zero for the loop to
// advance. With 100 texts and a size of 40 the events begin at 0, 40 and 80, the last holding 20.
// `start` shifts these positions when the texts are themselves part of a longer list; `total` is
// then the length of that list. Empty input emits nothing.
void emit_translate_stage(const std::string& stage, const Json& texts, std::size_t start,
                          std::optional<std::size_t> total, std::size_t chunk_size, const std::string& tag) {
  const std::size_t count = texts.size();
  const std::size_t whole = total.value_or(count);
  for (std::size_t i = 0; i < count; i += chunk_size) {
    Json event = Json::object();
    event["stage"] = stage;
    event["start"] = start + i;
    event["total"] = whole;
    Json slice = Json::array();
    for (std::size_t j = i; j < std::min(count, i + chunk_size); ++j) slice.push_back(texts[j]);
    event["texts"] = std::move(slice);
    if (!tag.empty()) event["tag"] = tag;
    runtime::emit_partial(event);
  }
}

// ---- translate ------------------------------------------------------------

namespace {

// Raises the first error stored in a cue, in cue order, before any text is sent for translation.
std::vector<std::string> collect_lines(const std::vector<TranslationCue>& cues) {
  std::vector<std::string> lines;
  for (const auto& cue : cues) {
    if (cue.error) std::rethrow_exception(cue.error);
    lines.push_back(cue.text);
  }
  return lines;
}

// `brief` is both input and output: one built here is visible to the caller even if the polish
// pass raises afterwards, so it still appears in the result of the fallback.
std::vector<std::string> first_pass_and_polish(LLMTranslator& llm, const std::vector<std::string>& lines,
                                               const std::string& target_lang,
                                               const std::optional<std::vector<long long>>& budgets,
                                               std::string& brief, const TranslationJobOptions& options) {
  runtime::print_line("[Translate] WR Translator initial pass (" + std::to_string(lines.size()) + " lines) ...");
  const std::vector<std::string> drafts =
      ms_translate_lines(lines, target_lang, first_pass_context(options));
  runtime::print_line("[Translate] Initial pass done (" + std::to_string(drafts.size()) + " lines)");
  // The drafts are shown before the slower model pass; the polish events later cover the same
  // positions.
  emit_translate_stage("draft", Json(drafts), 0, std::nullopt, 40, options.progress_tag);

  // A brief supplied with the request is kept. Otherwise one is built only from 8 lines upwards,
  // and an empty brief is simply passed on.
  if (brief.empty() && lines.size() >= 8) {
    runtime::print_line("[Translate] Building AI context brief ...");
    brief = llm.summarize_for_polish(lines, target_lang);
    if (!brief.empty()) {
      runtime::print_line("[Translate] Context brief ready (" + std::to_string(text::utf8_length(brief)) + " chars)");
    }
  }
  runtime::print_line("[Translate] AI polish pass (style=" + text::one_line(options.prompt_style) + ") ...");
  const std::size_t total = lines.size();
  auto progress = [&](std::size_t start, const std::vector<std::string>& chunk) {
    emit_translate_stage("polish", Json(chunk), start, total, 40, options.progress_tag);
    const std::size_t done = std::min(start + chunk.size(), total);
    // Integer percentage of lines done: a chunk of 20 starting at 40 out of 80 gives 60 * 100 / 80
    // = 75.
    runtime::emit_progress(static_cast<int>(done * 100 / total));
  };
  std::vector<std::string> translated =
      llm.polish_batch(lines, drafts, target_lang, options.prompt_style, progress, brief, budgets);
  runtime::print_line("[Translate] AI polish pass done");
  return translated;
}

Json translate_cue_list(LLMTranslator& llm, const std::vector<TranslationCue>& cues, std::string brief,
                        const std::string& target_lang, const TranslationJobOptions& options, bool local_mode) {
  runtime::print_line("Translating " + std::to_string(cues.size()) + " segments (style=" + text::one_line(options.prompt_style) +
             ") ...");
  // Outside the inner try block, so an error stored in a cue ends the job instead of starting the
  // fallback.
  const std::vector<std::string> lines = collect_lines(cues);
  const auto budgets = budget_list(cues);
  if (budgets) {
    long long sum = 0;
    for (long long b : *budgets) sum += b;
    runtime::print_line("[Translate] Length budgets active (total " + std::to_string(sum) + " chars)");
  }

  // Stays unset when the first pass is skipped or raises; that alone decides whether the direct
  // translation runs.
  std::optional<std::vector<std::string>> translated;
  if (!local_mode) {
    if (!ms_is_supported_language(target_lang)) {
      runtime::debug_log("WR translator does not support '" + text::one_line(target_lang) +
                "', using direct LLM translation");
    } else {
      try {
        translated = first_pass_and_polish(llm, lines, target_lang, budgets, brief, options);
      } catch (const std::exception& e) {
        // A failure in any step of the first pass, including the brief and the polish, only leads
        // to a log line here. Drafts already emitted are not withdrawn.
        runtime::debug_log("WR initial translation failed, falling back to direct LLM: " + one_line_message(e));
      }
    }
  }
  // The direct path gets the budgets but not the brief. An exception from it reaches
  // translate_segments and becomes the failure result.
  if (!translated) translated = llm.translate_batch(lines, target_lang, options.prompt_style, budgets);

  Json items = Json::array();
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // Starting from the cue's own fields carries everything except the text through unchanged.
    Json item = cues[i].fields;
    // If fewer texts than cues come back, the remaining cues keep their original text, or get ""
    // when they had none. Surplus texts are ignored.
    if (i < translated->size()) {
      item["text"] = (*translated)[i];
    } else if (!member(item, "text")) {
      item["text"] = "";
    }
    items.push_back(std::move(item));
  }
  return Json{{"success", true}, {"segments", std::move(items)}, {"context_summary", brief}};
}

}  // namespace

Json translate_segments(const TranslateRequest& request, const std::string& target_lang,
                        const TranslationJobOptions& options) {
  using Kind = TranslateRequest::Kind;
  const bool local_mode = options.local_provider != nullptr;
  auto llm = make_client(options);
  try {
    switch (request.kind) {
      // A single text goes straight to the model in both modes, without the first pass, and is
      // returned under "text" rather than "segments".
      case Kind::kText:
        return Json{{"success", true}, {"text", llm->translate(request.text, target_lang)}};
      // No model call is made; the brief given with the request is handed back so that the caller
      // does not lose it.
      case Kind::kNoCues:
        return Json{{"success", true}, {"segments", Json::array()}, {"context_summary", request.brief}};
      case Kind::kCueList:
        break;
    }
    return translate_cue_list(*llm, request.cues, request.brief, target_lang, options, local_mode);
  } catch (const std::exception& e) {
    return failure(e, local_mode, "Translation Error: ");
  }
}

// ---- compress ---------------------------------------------------------------

namespace {

// Stands in for an outcome the model client did not return. It keeps the current translation and
// measures it against the limit; without a positive limit the line is not marked as over budget.
CompressionOutcome filler_outcome(const CompressionWork& work) {
  CompressionOutcome o;
  o.status = "failed";
  o.text = work.current;
  o.chars = static_cast<long long>(text_length(o.text));
  o.max_chars = work.max_chars.given() ? work.max_chars.exact() : 0;
  o.over_budget = o.max_chars > 0 && o.chars > o.max_chars;
  o.reason = "missing_result";
  o.error = "压缩结果条数不足，已保留原译文";
  return o;
}

// Joins the caller's identifying fields with the outcome. Empty text, a zero count and a zero
// limit in the outcome mean "not set" and are replaced from the work item; an empty status becomes
// "failed". "reason" and "error" appear only when they have content.
Json result_entry(const Json& identity, const CompressionWork& work, const CompressionOutcome& outcome) {
  const std::string& current = work.current;
  Json entry = identity;
  entry["text"] = outcome.text.empty() ? current : outcome.text;
  // The fallback count is that of the current text, the same text used when the outcome has none.
  entry["chars"] = outcome.chars != 0 ? outcome.chars : static_cast<long long>(text_length(current));
  long long max_chars = 0;
  if (outcome.max_chars != 0) {
    max_chars = outcome.max_chars;
  } else if (work.max_chars.given()) {
    max_chars = work.max_chars.exact();
  }
  entry["max_chars"] = max_chars;
  entry["status"] = outcome.status.empty() ? "failed" : outcome.status;
  entry["over_budget"] = outcome.over_budget;
  if (!outcome.reason.empty()) entry["reason"] = outcome.reason;
  if (!outcome.error.empty()) entry["error"] = outcome.error;
  return entry;
}

Json nothing_to_compress() { return Json{{"success", false}, {"error", "没有需要压缩的字幕"}}; }

}  // namespace

Json compress_translated_segments(const CompressRequest& request, const std::string& target_lang,
                                  const TranslationJobOptions& options) {
  const bool local_mode = options.local_provider != nullptr;
  auto llm = make_client(options);
  try {
    // Rethrown inside the try block, so an error found while reading the request is reported like
    // any other failure.
    if (request.error) std::rethrow_exception(request.error);
    // Returning here also guarantees a total above zero for the percentage and for the all-failed
    // test below.
    if (request.entries.empty()) return nothing_to_compress();
    std::vector<CompressionWork> work;
    for (const auto& entry : request.entries) work.push_back(entry.work);
    const std::size_t total = work.size();
    runtime::print_line("[Compress] Adapting " + std::to_string(total) + " overflowing line(s) for " + text::one_line(target_lang) +
               " ...");

    // Reports outcomes by their position in the work list. The end is capped at `total`, so the
    // percentage cannot pass 100.
    auto progress = [&](std::size_t start, const std::vector<CompressionOutcome>& chunk) {
      Json event = Json::object();
      event["stage"] = "compress";
      event["start"] = start;
      event["total"] = total;
      Json texts = Json::array();
      for (const auto& outcome : chunk) texts.push_back(outcome.to_json());
      event["texts"] = std::move(texts);
      if (!options.progress_tag.empty()) event["tag"] = options.progress_tag;
      runtime::emit_partial(event);
      runtime::emit_progress(static_cast<int>(std::min(start + chunk.size(), total) * 100 / total));
    };
    std::vector<CompressionOutcome> outcomes = llm->compress_batch(work, target_lang, request.brief, progress);
    // Padding and then trimming leaves exactly one outcome per entry, which the indexing below
    // needs. With 5 entries and 3 outcomes, two fillers are added and count as failed.
    for (std::size_t k = outcomes.size(); k < total; ++k) outcomes.push_back(filler_outcome(work[k]));
    outcomes.resize(total);

    long long shortened = 0, unchanged = 0, failed = 0, over_budget = 0;
    for (const auto& o : outcomes) {
      // The comparisons add 0 or 1. Being over budget is counted independently of the status, so a
      // shortened line can appear in both counts.
      shortened += o.status == "shortened";
      unchanged += o.status == "unchanged";
      failed += o.status == "failed";
      over_budget += o.over_budget;
    }
    runtime::print_line("[Compress] Done: " + std::to_string(shortened) + " shortened, " + std::to_string(unchanged) +
               " unchanged, " + std::to_string(failed) + " failed");
    Json segments = Json::array();
    for (std::size_t k = 0; k < total; ++k) {
      segments.push_back(result_entry(request.entries[k].identity, work[k], outcomes[k]));
    }
    // One line that did not fail is enough for success. The segments are returned even when all
    // failed, so the caller still has a text for each line.
    const bool all_failed = failed == static_cast<long long>(total);
    Json result = Json::object();
    result["success"] = !all_failed;
    result["segments"] = std::move(segments);
    result["total"] = total;
    result["shortened"] = shortened;
    result["unchanged"] = unchanged;
    result["failed"] = failed;
    result["over_budget"] = over_budget;
    if (all_failed) result["error"] = "台词压缩全部失败";
    return result;
  } catch (const std::exception& e) {
    return failure(e, local_mode, "Compress Error: ");
  }
}

// ---- context brief ---------------------------------------------------------

Json build_translation_context(const ContextRequest& request, const std::string& target_lang,
                               const TranslationJobOptions& options) {
  const bool local_mode = options.local_provider != nullptr;
  auto llm = make_client(options);
  try {
    std::vector<std::string> texts;
    for (const auto& text : request.texts) {
      // Blank texts are left out, but the others are passed on unstripped.
      if (!text::strip(text).empty()) texts.push_back(text);
    }
    // With nothing to summarise the model is not called, and the job succeeds with an empty brief.
    const std::string brief = texts.empty() ? "" : llm->summarize_for_polish(texts, target_lang);
    return Json{{"success", true}, {"context_summary", brief}};
  } catch (const std::exception& e) {
    return failure(e, local_mode, "Translation Context Error: ");
  }
}

}  // namespace tvl::translation
