// The redaction of secrets in text (declared in platform/text.hpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace tvl::text {

void redact_secret(std::string& text, std::string_view secret) {
  // An empty string is found at position 0 of any text, so it is ruled out before the search.
  if (secret.empty() || text.find(secret) == std::string::npos) return;
  text = replace_all(text, secret, "[REDACTED]");
}

void redact_secrets(std::string& text, const std::vector<std::string>& secrets) {
  std::vector<const std::string*> by_length;
  by_length.reserve(secrets.size());
  for (const auto& secret : secrets) by_length.push_back(&secret);
  // Longer secrets go first because one may contain another: with "abcd" and "ab", replacing "ab"
  // first would leave "[REDACTED]cd" and "abcd" would no longer match.
  std::stable_sort(by_length.begin(), by_length.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* secret : by_length) redact_secret(text, *secret);
}

namespace {

// Length of the longest beginning of `secret`, shorter than the secret and at
// least SECRET_CUT_PREFIX_MIN_BYTES long, that `text` ends with; 0 for none.
std::size_t secret_start_at_end(std::string_view text, std::string_view secret) {
  if (secret.empty()) return 0;
  for (std::size_t length = std::min(secret.size() - 1, text.size()); length >= SECRET_CUT_PREFIX_MIN_BYTES; --length) {
    if (text.substr(text.size() - length) == secret.substr(0, length)) return length;
  }
  return 0;
}

}  // namespace

std::string cut_redacted(std::string_view text, std::size_t max_chars, const std::vector<std::string>& secrets) {
  std::string whole(text);
  // Redaction runs before the cut, since a secret split by the cut would no longer match as a
  // whole.
  redact_secrets(whole, secrets);
  // The cap keeps the cast from going negative, which utf8_slice would count from the end.
  std::string kept = utf8_slice(whole, 0, static_cast<std::ptrdiff_t>(std::min<std::size_t>(max_chars, PTRDIFF_MAX)));
  std::size_t ending = 0;
  // The longest match over the secrets wins, so that no earlier part of a cut secret stays in
  // front of the marker.
  for (const auto& secret : secrets) ending = std::max(ending, secret_start_at_end(kept, secret));
  if (ending > 0) kept.replace(kept.size() - ending, ending, "[REDACTED]");
  return kept;
}

}  // namespace tvl::text
