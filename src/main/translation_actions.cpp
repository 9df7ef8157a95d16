/*
 * Connects three translation actions to their driver calls and leaves each answer in state.result.
 * A handler first calls prepare(), which fetches the request text and settles the target language,
 * and in local mode also creates the provider. It then decodes the text and passes everything on.
 * Exceptions are left to the caller, except that file-read errors are first turned into
 * RuntimeError.
 */
#include "main/translation_actions.hpp"

#include <memory>
#include <system_error>

#include "main/local_actions.hpp"
#include "main/translation_request.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "providers/local/config.hpp"
#include "providers/local/openai_compatible.hpp"
#include "translation/translation_jobs.hpp"

namespace tvl::main {
namespace {

// Text-mode reading: CR LF and lone CR become LF.
std::string universal_newlines(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair so the pair gives one newline: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

struct Prepared {
  std::optional<std::string> request;
  std::string target_lang;
  translation::TranslationJobOptions options;
};

Prepared prepare(const Options& options, RunState& state) {
  Prepared p;
  // The text is read before any provider is made, so an unreadable file throws with
  // state.local_provider still untouched.
  p.request = translation_request_text(options);
  if (state.local_config) {
    auto provider = std::make_shared<providers::local::LocalOpenAIProvider>(*state.local_config);
    // The slot in the run state and the chat model in the job options come from one shared
    // provider, so the object the dispatcher closes is the one the driver used.
    state.local_provider = provider_slot(provider);
    p.options.local_provider = local_chat_provider(provider);
    p.target_lang = state.local_config->resolve_language(options.lang.value_or(""));
  } else {
    p.target_lang = options.lang.value_or("");
  }
  return p;
}

}  // namespace

std::optional<std::string> translation_request_text(const Options& options) {
  if (options.ref && !options.ref->empty()) {
    const auto st = fs::stat(*options.ref);
    // A --ref that names nothing, or something other than a regular file, is no error: control
    // falls through to --input.
    if (st && st->is_regular) {
      std::string raw;
      try {
        raw = fs::read_file(*options.ref);
      } catch (const std::system_error& e) {
        throw RuntimeError(os_error_text(e, *options.ref));
      }
      if (const auto bad = text::utf8_decode_error_text(raw)) throw ValueError(*bad);
      return universal_newlines(raw);
    }
  }
  return options.input;
}

void handle_translate(const Options& options, RunState& state) {
  Prepared p = prepare(options, state);
  p.options.prompt_style = options.prompt_style;
  p.options.progress_tag = options.progress_tag;
  state.result = translation::translate_segments(decode_translate_request(p.request), p.target_lang, p.options);
}

void handle_compress_translation(const Options& options, RunState& state) {
  Prepared p = prepare(options, state);
  p.options.progress_tag = options.progress_tag;
  state.result =
      translation::compress_translated_segments(decode_compress_request(p.request), p.target_lang, p.options);
}

void handle_build_translation_context(const Options& options, RunState& state) {
  Prepared p = prepare(options, state);
  state.result = translation::build_translation_context(decode_context_request(p.request), p.target_lang, p.options);
}

}  // namespace tvl::main
