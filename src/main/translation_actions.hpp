#pragma once
// Handlers of the translation actions: translate (translate_text),
// compress_translation and build_translation_context (translation_context).
// Each reads the request text (the --ref file when it names an existing
// file, else --input), decodes it into the action's typed request
// (main/translation_request.hpp), opens the local language model in local-provider
// mode (the envelope's adapter, closed by the dispatcher, as the LLM
// client's chat model; the language as the envelope resolves it), and
// answers the driver's result unchanged. Errors outside the
// driver (an unreadable --ref, a language the local service cannot map)
// are thrown for the dispatcher's catch-all.
#include <optional>
#include <string>

#include "main/dispatch.hpp"
#include "main/options.hpp"

namespace tvl::main {

// The request text of the translation actions.
std::optional<std::string> translation_request_text(const Options& options);

void handle_translate(const Options& options, RunState& state);
void handle_compress_translation(const Options& options, RunState& state);
void handle_build_translation_context(const Options& options, RunState& state);

}  // namespace tvl::main
