#pragma once
// Per-record encryption of the production log file.
//
// A record becomes one line of standard Base64 over nonce(16) + GCM tag(16) +
// ciphertext (AES-256-GCM, 16-byte random nonce, no associated data). The log
// key is a build setting: the production executable installs it with
// set_log_key() before the log tees exist; the developer tool reads it from a
// key file. The key is never printed or logged.
#include <string>
#include <string_view>

namespace tvl::runtime {

// Installs the process-wide log key; throws ValueError unless it is exactly
// 32 bytes.
void set_log_key(std::string_view key32);
bool has_log_key();

// The encrypted line (no line break) of one record; "" for an empty record;
// "[ENCRYPT_ERROR] " + the record when it cannot be encrypted (no key, not
// valid UTF-8, cipher failure). Never throws.
std::string encrypt_log(std::string_view data);
// The record of one log-file line; "[DECRYPT_ERROR] " + the reason when the
// line cannot be read back. Never throws.
std::string decrypt_log(std::string_view encrypted_b64);

// The same with an explicit key (the decryption tool, tests).
std::string encrypt_log_with(std::string_view key32, std::string_view data);
std::string decrypt_log_with(std::string_view key32, std::string_view encrypted_b64);

// 64 hex digits (surrounding whitespace ignored) -> the 32 key bytes; throws
// ValueError otherwise (the message never contains the text).
std::string parse_log_key_hex(std::string_view text);

}  // namespace tvl::runtime
