#pragma once
// The credentials of this run (the session token, API keys), so that nothing
// the program prints, logs or answers carries them: every write to standard
// output and standard error (and so every log record) and every result's
// error text goes through redact_run_secrets.
//
// Secrets are added on the main thread before the action starts work;
// redact_run_secrets may run on any thread. Thread-safe.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::runtime {

// Shortest text taken as a secret. Shorter ones are passed over: replacing a
// letter or two wherever they stand would rewrite ordinary output, the
// protocol's own markers included, and no real token or key is that short.
inline constexpr std::size_t MIN_RUN_SECRET_BYTES = 8;
// Adds the texts of at least MIN_RUN_SECRET_BYTES (duplicates are kept once).
void add_run_secrets(const std::vector<std::string>& secrets);
// The text with every secret of the run replaced by "[REDACTED]"
// (text::redact_secrets).
std::string redact_run_secrets(std::string_view text);
// How outside text (a service's reply, an error body) is cut for a message:
// text::cut_redacted with the run's secrets, so that a cut never leaves a
// secret, or its beginning at the cut, in clear.
std::string cut_redacted(std::string_view text, std::size_t max_chars);
// Forgets every secret (tests).
void clear_run_secrets();

}  // namespace tvl::runtime
