#pragma once
// Decoding the request text of the translation actions into the typed
// records of translation/translation_requests.hpp, with the reading rules of
// the request documents in one place: which keys name the cue list and the
// brief, what counts as empty, how a value becomes text or a number.
//
// Never throws: a request that the driver must refuse keeps its error in the
// record, raised when the driver reaches it (after the LLM client is made, in
// the order the driver reads the fields).
#include <optional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"
#include "translation/translation_requests.hpp"

namespace tvl::main {

// "translate": text that is no JSON document is one text to translate; a
// document names its cue list by "segments", else "items" (a document that
// is no object is the cue list itself) and its brief by "context_summary",
// else "background_summary".
translation::TranslateRequest decode_translate_request(const std::optional<std::string>& text);

// The entries of a cue list to translate, in order.
std::vector<translation::TranslationCue> decode_translation_cues(const Json& items);

// "compress_translation": the document's "segments", else "items" (or the
// document itself when it is a list); entries without a non-blank current
// text are left out. An absent or malformed document keeps its error.
translation::CompressRequest decode_compress_request(const std::optional<std::string>& text);

// A "max_chars" value of a line to shorten.
translation::CharBudget decode_char_budget(const Json& value);

// "build_translation_context": text that is no JSON document is one item;
// a document's "segments", else "items"; an item's "text" when it is an
// object.
translation::ContextRequest decode_context_request(const std::optional<std::string>& text);

}  // namespace tvl::main
