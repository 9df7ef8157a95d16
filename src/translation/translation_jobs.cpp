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

std::unique_ptr<LLMTranslator> make_client(const TranslationJobOptions& options) {
  LLMTranslatorOptions llm_options;
  llm_options.local_provider = options.local_provider;
  auto client = std::make_unique<LLMTranslator>(llm_options, options.cloud ? *options.cloud : cloud_manager());
  if (options.sleeper) client->set_sleeper(options.sleeper);
  return client;
}

MsContext first_pass_context(const TranslationJobOptions& options) {
  return MsContext{options.cloud, options.sleeper};
}

std::optional<Json> parse_document(const std::optional<std::string>& document) {
  if (!document) return std::nullopt;
  try {
    return pyjson::loads(*document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool truthy_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && pyjson::truthy(*v);
}

// Text form of a value where text is expected; "" for an empty value.
std::string text_or_empty(const Json* value) {
  if (!value || !pyjson::truthy(*value)) return "";
  return pytext::str(*value);
}

std::string one_line_message(const std::exception& e) { return text::one_line(text::sanitize_utf8(e.what())); }

Json failure(const std::exception& e, bool local_mode, const char* log_prefix) {
  if (local_mode) return local_error_result(e);
  debug_log(std::string(log_prefix) + one_line_message(e));
  return Json{{"success", false}, {"error", e.what()}};
}

// A budget value converted to an integer, or none when it does not convert.
std::optional<long long> budget_value(const Json& value) {
  if (!pyjson::truthy(value)) return 0;
  if (value.is_boolean()) return 1;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) return num::parse_py_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<long long>> budget_list(const Json& items) {
  bool any = false;
  for (const auto& item : items) any = any || (item.is_object() && truthy_member(item, "max_chars"));
  if (!any) return std::nullopt;
  std::vector<long long> budgets;
  for (const auto& item : items) {
    const Json* raw = item.is_object() ? member(item, "max_chars") : nullptr;
    auto value = budget_value(raw ? *raw : Json());
    if (!value) return std::nullopt;
    budgets.push_back(std::max(1LL, *value));
  }
  return budgets;
}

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
    emit_partial(event);
  }
}

// ---- translate ------------------------------------------------------------

namespace {

struct CueRequest {
  std::optional<Json> cue_list;  // none: no cue-list value
  std::string brief;
};

CueRequest read_cue_request(const Json& document) {
  CueRequest request;
  if (document.is_object()) {
    if (const Json* segments = member(document, "segments")) {
      if (!segments->is_null()) request.cue_list = *segments;
    } else if (const Json* items = member(document, "items")) {
      if (!items->is_null()) request.cue_list = *items;
    }
    if (truthy_member(document, "context_summary")) {
      request.brief = text::strip(pytext::str(document["context_summary"]));
    } else if (truthy_member(document, "background_summary")) {
      request.brief = text::strip(pytext::str(document["background_summary"]));
    }
  } else if (!document.is_null()) {
    request.cue_list = document;
  }
  return request;
}

std::vector<std::string> collect_lines(const Json& items) {
  std::vector<std::string> lines;
  for (const auto& item : items) {
    if (!item.is_object()) {
      throw RuntimeError(std::string("'") + pyjson::type_name(item) + "' object has no attribute 'get'");
    }
    const Json* text = member(item, "text");
    lines.push_back(text ? pytext::str(*text) : "");
  }
  return lines;
}

std::vector<std::string> first_pass_and_polish(LLMTranslator& llm, const std::vector<std::string>& lines,
                                               const std::string& target_lang,
                                               const std::optional<std::vector<long long>>& budgets,
                                               std::string& brief, const TranslationJobOptions& options) {
  print_line("[Translate] WR Translator initial pass (" + std::to_string(lines.size()) + " lines) ...");
  const std::vector<std::string> drafts =
      ms_translate_lines(lines, target_lang, first_pass_context(options));
  print_line("[Translate] Initial pass done (" + std::to_string(drafts.size()) + " lines)");
  emit_translate_stage("draft", Json(drafts), 0, std::nullopt, 40, options.progress_tag);

  if (brief.empty() && lines.size() >= 8) {
    print_line("[Translate] Building AI context brief ...");
    brief = llm.summarize_for_polish(lines, target_lang);
    if (!brief.empty()) {
      print_line("[Translate] Context brief ready (" + std::to_string(text::utf8_length(brief)) + " chars)");
    }
  }
  print_line("[Translate] AI polish pass (style=" + text::one_line(options.prompt_style) + ") ...");
  const std::size_t total = lines.size();
  auto progress = [&](std::size_t start, const std::vector<std::string>& chunk) {
    emit_translate_stage("polish", Json(chunk), start, total, 40, options.progress_tag);
    const std::size_t done = std::min(start + chunk.size(), total);
    emit_progress(static_cast<int>(done * 100 / total));
  };
  std::vector<std::string> translated =
      llm.polish_batch(lines, drafts, target_lang, options.prompt_style, progress, brief, budgets);
  print_line("[Translate] AI polish pass done");
  return translated;
}

Json translate_cue_list(LLMTranslator& llm, Json items, std::string brief, const std::string& target_lang,
                        const TranslationJobOptions& options, bool local_mode) {
  print_line("Translating " + std::to_string(items.size()) + " segments (style=" + text::one_line(options.prompt_style) +
             ") ...");
  const std::vector<std::string> lines = collect_lines(items);
  const auto budgets = budget_list(items);
  if (budgets) {
    long long sum = 0;
    for (long long b : *budgets) sum += b;
    print_line("[Translate] Length budgets active (total " + std::to_string(sum) + " chars)");
  }

  std::optional<std::vector<std::string>> translated;
  if (!local_mode) {
    if (!ms_is_supported_language(target_lang)) {
      debug_log("WR translator does not support '" + text::one_line(target_lang) +
                "', using direct LLM translation");
    } else {
      try {
        translated = first_pass_and_polish(llm, lines, target_lang, budgets, brief, options);
      } catch (const std::exception& e) {
        debug_log("WR initial translation failed, falling back to direct LLM: " + one_line_message(e));
      }
    }
  }
  if (!translated) translated = llm.translate_batch(lines, target_lang, options.prompt_style, budgets);

  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i < translated->size()) {
      items[i]["text"] = (*translated)[i];
    } else if (!member(items[i], "text")) {
      items[i]["text"] = "";
    }
  }
  return Json{{"success", true}, {"segments", std::move(items)}, {"context_summary", brief}};
}

}  // namespace

Json translate_segments(const std::optional<std::string>& segments_json, const std::string& target_lang,
                        const TranslationJobOptions& options) {
  const bool local_mode = options.local_provider != nullptr;
  auto llm = make_client(options);
  try {
    const std::optional<Json> document = parse_document(segments_json);
    if (!document) return Json{{"success", true}, {"text", llm->translate(segments_json.value_or(""), target_lang)}};
    CueRequest request = read_cue_request(*document);
    if (!request.cue_list) {
      // A document without any cue-list value: nothing to translate.
      return Json{{"success", true}, {"segments", Json::array()}, {"context_summary", request.brief}};
    }
    if (!request.cue_list->is_array()) {
      return Json{{"success", true}, {"text", llm->translate(pytext::str(*request.cue_list), target_lang)}};
    }
    return translate_cue_list(*llm, std::move(*request.cue_list), std::move(request.brief), target_lang, options,
                              local_mode);
  } catch (const std::exception& e) {
    return failure(e, local_mode, "Translation Error: ");
  }
}

// ---- compress ---------------------------------------------------------------

namespace {

struct CompressionEntries {
  std::vector<Json> identities;
  std::vector<CompressionWork> work;
};

CompressionEntries collect_entries(const Json& entries) {
  CompressionEntries out;
  std::size_t position = 0;
  for (const auto& entry : entries) {
    const std::size_t here = position++;
    if (!entry.is_object()) continue;
    const Json* current = truthy_member(entry, "current") ? member(entry, "current") : member(entry, "text");
    const std::string current_text = text_or_empty(current);
    if (text::strip(current_text).empty()) continue;
    const Json* index = member(entry, "index");
    Json identity = Json::object();
    identity["index"] = index && index->is_number_integer() && pyjson::truthy(*index) ? *index : Json(here);
    identity["cue_id"] = text_or_empty(member(entry, "cue_id"));
    identity["expected_text"] = truthy_member(entry, "expected_text") ? text_or_empty(member(entry, "expected_text"))
                                                                      : current_text;
    const Json* src = truthy_member(entry, "src") ? member(entry, "src") : member(entry, "source");
    CompressionWork work;
    work.src = text_or_empty(src);
    work.current = current_text;
    work.max_chars = truthy_member(entry, "max_chars") ? entry["max_chars"] : Json(0);
    out.identities.push_back(std::move(identity));
    out.work.push_back(std::move(work));
  }
  return out;
}

// int() of a request value: integers, truncated numbers, integer texts.
long long to_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    auto parsed = num::parse_py_int(value.get_ref<const std::string&>());
    if (!parsed) {
      throw ValueError("invalid literal for int() with base 10: " +
                       pytext::repr(value));
    }
    return *parsed;
  }
  throw ValueError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                   pyjson::type_name(value) + "'");
}

CompressionOutcome filler_outcome(const CompressionWork& work) {
  CompressionOutcome o;
  o.status = "failed";
  o.text = work.current.get<std::string>();
  o.chars = static_cast<long long>(text_length(o.text));
  o.max_chars = pyjson::truthy(work.max_chars) ? to_int(work.max_chars) : 0;
  o.over_budget = o.max_chars > 0 && o.chars > o.max_chars;
  o.reason = "missing_result";
  o.error = "压缩结果条数不足，已保留原译文";
  return o;
}

Json result_entry(const Json& identity, const CompressionWork& work, const CompressionOutcome& outcome) {
  const std::string& current = work.current.get_ref<const std::string&>();
  Json entry = identity;
  entry["text"] = outcome.text.empty() ? current : outcome.text;
  entry["chars"] = outcome.chars != 0 ? outcome.chars : static_cast<long long>(text_length(current));
  long long max_chars = 0;
  if (outcome.max_chars != 0) {
    max_chars = outcome.max_chars;
  } else if (pyjson::truthy(work.max_chars)) {
    max_chars = to_int(work.max_chars);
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

Json compress_translated_segments(const std::optional<std::string>& segments_json, const std::string& target_lang,
                                  const TranslationJobOptions& options) {
  const bool local_mode = options.local_provider != nullptr;
  auto llm = make_client(options);
  try {
    if (!segments_json) throw ValueError("the JSON object must be str, bytes or bytearray, not NoneType");
    const Json document = pyjson::loads(*segments_json);
    Json entries;
    std::string brief;
    if (document.is_object()) {
      if (truthy_member(document, "segments")) {
        entries = document["segments"];
      } else if (truthy_member(document, "items")) {
        entries = document["items"];
      }
      brief = text::strip(text_or_empty(member(document, "context_summary")));
    } else if (document.is_array()) {
      entries = document;
    }
    if (!entries.is_array() || entries.empty()) return nothing_to_compress();

    CompressionEntries kept = collect_entries(entries);
    if (kept.work.empty()) return nothing_to_compress();
    const std::size_t total = kept.work.size();
    print_line("[Compress] Adapting " + std::to_string(total) + " overflowing line(s) for " + text::one_line(target_lang) +
               " ...");

    auto progress = [&](std::size_t start, const std::vector<CompressionOutcome>& chunk) {
      Json event = Json::object();
      event["stage"] = "compress";
      event["start"] = start;
      event["total"] = total;
      Json texts = Json::array();
      for (const auto& outcome : chunk) texts.push_back(outcome.to_json());
      event["texts"] = std::move(texts);
      if (!options.progress_tag.empty()) event["tag"] = options.progress_tag;
      emit_partial(event);
      emit_progress(static_cast<int>(std::min(start + chunk.size(), total) * 100 / total));
    };
    std::vector<CompressionOutcome> outcomes = llm->compress_batch(kept.work, target_lang, brief, progress);
    for (std::size_t k = outcomes.size(); k < total; ++k) outcomes.push_back(filler_outcome(kept.work[k]));
    outcomes.resize(total);

    long long shortened = 0, unchanged = 0, failed = 0, over_budget = 0;
    for (const auto& o : outcomes) {
      shortened += o.status == "shortened";
      unchanged += o.status == "unchanged";
      failed += o.status == "failed";
      over_budget += o.over_budget;
    }
    print_line("[Compress] Done: " + std::to_string(shortened) + " shortened, " + std::to_string(unchanged) +
               " unchanged, " + std::to_string(failed) + " failed");
    Json segments = Json::array();
    for (std::size_t k = 0; k < total; ++k) segments.push_back(result_entry(kept.identities[k], kept.work[k], outcomes[k]));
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

Json build_translation_context(const std::optional<std::string>& segments_json, const std::string& target_lang,
                               const TranslationJobOptions& options) {
  const bool local_mode = options.local_provider != nullptr;
  auto llm = make_client(options);
  try {
    Json item_list = Json::array();
    const std::optional<Json> document = parse_document(segments_json);
    if (!document) {
      item_list.push_back(Json{{"text", segments_json.value_or("")}});
    } else {
      Json value = *document;
      if (value.is_object()) {
        if (truthy_member(value, "segments")) {
          value = Json(value["segments"]);
        } else if (truthy_member(value, "items")) {
          value = Json(value["items"]);
        } else {
          value = Json::array();
        }
      }
      if (value.is_array()) {
        item_list = std::move(value);
      } else if (!value.is_null()) {
        item_list.push_back(Json{{"text", pytext::str(value)}});
      }
    }
    std::vector<std::string> texts;
    for (const auto& item : item_list) {
      std::string text;
      if (item.is_object()) {
        const Json* value = member(item, "text");
        text = value && !value->is_null() ? pytext::str(*value) : "";
      } else if (!item.is_null()) {
        text = pytext::str(item);
      }
      if (!text::strip(text).empty()) texts.push_back(std::move(text));
    }
    const std::string brief = texts.empty() ? "" : llm->summarize_for_polish(texts, target_lang);
    return Json{{"success", true}, {"context_summary", brief}};
  } catch (const std::exception& e) {
    return failure(e, local_mode, "Translation Context Error: ");
  }
}

}  // namespace tvl::translation
