#pragma once
// Reading model replies: reasoning blocks and wrapping quotes removed
// (clean_response), a JSON array of strings read tolerantly
// (parse_translation_array: JSON, then a list-literal reader, then repairs of
// trailing commas and dangling quotes, then a scan for quoted strings), the
// chat URL of a base URL and the array content of a chat reply.
//
// Never throws for bad text; extract_array_content raises when the reply has
// no choices or the wrong shape. Unpaired surrogates of a reply (JSON
// escapes or list-literal escapes without their partner) are kept in their
// encoded form (text::decode_surrogatepass), so the output guards see and
// refuse them.
#include <optional>
#include <string>
#include <string_view>

#include "platform/pyjson.hpp"
#include "translation/chat_model.hpp"

namespace tvl::translation {

// Removes <think>..</think>, <thinking>..</thinking> and [think]..[/think]
// blocks (any case, across lines), everything up to a remaining closing think
// tag, surrounding white space and one pair of enclosing double quotes.
std::string clean_response(std::string_view text);

// A bracketed list literal with single- or double-quoted strings (backslash
// escapes), numbers, nested lists, True/False/None and an optional trailing
// comma; none when the text is not such a literal.
std::optional<Json> read_list_literal(std::string_view text);

// The value read from `raw_content` (normally a list), or none.
std::optional<Json> parse_translation_array(std::string_view raw_content);

// `base_url` without trailing "/", unchanged when it ends with
// "/chat/completions" or "/proxy/llm", else followed by "/chat/completions".
std::string chat_url(std::string_view base_url);

// The content text of choices[0].message.content, trimmed. Raises
// RuntimeError(prefix + the document's text form cut to 300 characters)
// when the document holds no non-empty "choices"; a lookup error for another
// shape; "'<type>' object has no attribute 'strip'" for content that is not
// text.
// `cut` limits the document's text form (in code points) in that message.
std::string choice_content(const Json& document, std::string_view missing_prefix, std::size_t cut = 300);

// The list read from a chat reply (fences and prose around the array
// removed), none when no list can be read. Raises as choice_content with the
// prefix "Gateway route failure: expected LLM choices but got ".
std::optional<Json> extract_array_content(const ChatResponse& response);

// The fenced block and surrounding prose of a cleaned reply removed: the
// stretch from the first "[" to the last "]" when there is one.
std::string array_span(std::string content);

}  // namespace tvl::translation
