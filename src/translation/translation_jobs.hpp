#pragma once
// The translation actions' drivers: translate_segments (first pass, context
// brief and polish pass, or direct LLM translation, with "draft" and
// "polish" stage events), compress_translated_segments (overflow
// compression with "compress" events and per-line outcomes) and
// build_translation_context (the background brief of a cue list).
//
// Each answers one ActionResult. Only the construction of the LLM client may
// raise; every later failure is answered: in local-provider mode with the
// local error result, otherwise {"success": false, "error": message} after a
// debug_log line. Main thread only; stage events and progress lines leave
// as whole lines, a chunk's event before its progress line.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/pyjson.hpp"
#include "translation/chat_model.hpp"
#include "translation/ms_translate.hpp"
#include "translation/translation_requests.hpp"

namespace tvl::providers { class CloudManager; }

namespace tvl::translation {

struct TranslationJobOptions {
  std::string prompt_style = "fast";
  std::string progress_tag;
  std::shared_ptr<LocalChatProvider> local_provider;  // local-provider mode when set
  // Seams for tests: the session and the waits between attempts.
  providers::CloudManager* cloud = nullptr;
  std::function<void(double)> sleeper;
};

Json translate_segments(const TranslateRequest& request, const std::string& target_lang,
                        const TranslationJobOptions& options = {});

// The stored error of the request (an absent or malformed document) is
// answered like any later failure.
Json compress_translated_segments(const CompressRequest& request, const std::string& target_lang,
                                  const TranslationJobOptions& options = {});

Json build_translation_context(const ContextRequest& request, const std::string& target_lang,
                               const TranslationJobOptions& options = {});

// Writes the stage events of one list of lines: events of up to
// `chunk_size` entries {"stage", "start", "total", "texts"[, "tag"]}.
void emit_translate_stage(const std::string& stage, const Json& texts, std::size_t start = 0,
                          std::optional<std::size_t> total = std::nullopt, std::size_t chunk_size = 40,
                          const std::string& tag = "");

// The budget list of a cue list: one value >= 1 per item, or none when no
// item has a non-empty max_chars or one value does not convert.
std::optional<std::vector<long long>> budget_list(const std::vector<TranslationCue>& cues);

}  // namespace tvl::translation
