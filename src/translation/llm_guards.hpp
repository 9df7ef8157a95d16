#pragma once
// Guards that every LLM reply line passes before it replaces the line it was
// asked to translate, polish or shorten: protected entities (links,
// percentages, money, model identifiers, numbers), meaning regressions (lost
// predicate, lost modality), forbidden control / bidirectional characters and
// the length in UTF-16 code units (the unit of every budget).
//
// Pure and total: the same input always gives the same verdict and nothing
// throws, except sanitize_first_pass_output in strict mode, which raises
// LocalProviderError. Regular expressions follow Python's `re` over Unicode
// (\w covers CJK, kana and hangul). Invalid UTF-8 is read as U+FFFD; an
// encoded surrogate (ED A0..BF xx) counts as the unpaired surrogate it is.
// Log lines go to standard output on one line.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::translation {

// A multiset of normalised tokens.
using TokenCounts = std::map<std::string, int>;

// The five kinds in their order.
inline constexpr const char* kEntityKinds[] = {"url", "percentage", "money", "model", "number"};

struct EntityTable {
  TokenCounts url, percentage, money, model, number;
  const TokenCounts& of(std::string_view kind) const;
  bool operator==(const EntityTable&) const = default;
};

EntityTable protected_entities(std::string_view text);
// "" when nothing changed, else "受保护实体发生变化: " + the kinds that differ.
std::string protected_entity_error(std::string_view current, std::string_view candidate);
// As above over "url", "model" and "number" only.
std::string first_pass_entity_error(std::string_view source, std::string_view candidate);

// The modality pattern of a language display name ("" when none).
std::string modality_pattern(std::string_view target_lang);
// `lang` is already trimmed and lower-cased.
bool ends_with_predicate(std::string_view text, std::string_view lang);
std::string meaning_regression_error(std::string_view current, std::string_view candidate,
                                     std::string_view target_lang);

// UTF-16 code units of the text.
std::size_t text_length(std::string_view text);
bool unsafe_compression_output(std::string_view text);
bool unsafe_first_pass_output(std::string_view text);

struct SanitizeOptions {
  bool strict = false;
  std::vector<std::string> secrets;
  bool validate_content = true;
};

// The accepted (trimmed) text of `candidate`, or the safe fallback with a log
// line "[" + context + "] Rejected ...". With `strict` a rejection raises
// LocalProviderError("LOCAL_RESPONSE_INVALID", ...) instead.
std::string sanitize_first_pass_output(std::string_view source, const Json& candidate,
                                       const Json& fallback, std::string_view context,
                                       const SanitizeOptions& options = {});

// The constants the guards share.
extern const std::vector<std::string> kKoreanPredicateEndings;
extern const std::u32string kSentenceTailPunctuation;
extern const std::vector<std::pair<std::string, std::string>> kModalityPatterns;

}  // namespace tvl::translation
