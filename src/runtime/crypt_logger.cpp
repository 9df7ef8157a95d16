// Per-record encryption of the production log file (AES-256-GCM).
#include "runtime/crypt_logger.hpp"

#include <mutex>

#include "platform/crypto.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace tvl::runtime {
namespace {

std::mutex g_key_mutex;
std::string g_key;  // empty until installed

// Hands out a copy, so the lock is released before any cipher work and a concurrent set_log_key()
// cannot change a key already in use.
std::string current_key() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  return g_key;
}

// '=' counts as part of the alphabet here, so padding survives the filter in decrypt_log_with().
bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

void set_log_key(std::string_view key32) {
  if (key32.size() != 32) throw ValueError("The log key must be exactly 32 bytes");
  std::lock_guard<std::mutex> lock(g_key_mutex);
  g_key.assign(key32);
}

bool has_log_key() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  return !g_key.empty();
}

std::string encrypt_log_with(std::string_view key32, std::string_view data) {
  if (data.empty()) return "";
  try {
    // Also covers the case of no installed key: current_key() then gives an empty string, whose
    // size is 0.
    if (key32.size() != 32) throw ValueError("no log key");
    if (!text::is_valid_utf8(data)) throw ValueError("record is not valid UTF-8");
    return crypto::base64_encode(crypto::aes256gcm_seal(key32, data));
  } catch (...) {
    return "[ENCRYPT_ERROR] " + std::string(data);
  }
}

std::string decrypt_log_with(std::string_view key32, std::string_view encrypted_b64) {
  try {
    // Characters outside the Base64 alphabet (a line break) are skipped.
    std::string clean;
    clean.reserve(encrypted_b64.size());
    for (char c : encrypted_b64)
      if (is_b64_char(c)) clean.push_back(c);
    std::string raw;
    try {
      raw = crypto::base64_decode(clean);
    } catch (const std::exception&) {
      throw ValueError("Incorrect padding or invalid Base64");
    }
    // 16 nonce bytes plus 16 tag bytes are the minimum. 44 Base64 characters ending in one '='
    // decode to exactly 32 bytes and pass, with an empty ciphertext.
    if (raw.size() < 32) throw ValueError("Encrypted record too short");
    if (key32.size() != 32) throw ValueError("No log key");
    std::string plain;
    try {
      plain = crypto::aes256gcm_open(key32, raw);
    } catch (const std::exception&) {
      // GCM authentication fails alike for a wrong key and for altered data, so one reason stands
      // for both.
      throw ValueError("MAC check failed");
    }
    if (!text::is_valid_utf8(plain)) throw ValueError("Record is not valid UTF-8");
    return plain;
  } catch (const std::exception& e) {
    return std::string("[DECRYPT_ERROR] ") + e.what();
  } catch (...) {
    return "[DECRYPT_ERROR] unknown error";
  }
}

// The temporary key string lives until the full expression ends, so the view passed on stays valid
// throughout the call.
std::string encrypt_log(std::string_view data) { return encrypt_log_with(current_key(), data); }

std::string decrypt_log(std::string_view encrypted_b64) {
  return decrypt_log_with(current_key(), encrypted_b64);
}

std::string parse_log_key_hex(std::string_view textv) {
  std::string t = text::strip(textv);
  // Measured after stripping: 64 digits at two per byte give the 32 bytes set_log_key() demands.
  if (t.size() != 64) throw ValueError("The log key must be 64 hex digits");
  try {
    return crypto::hex_decode(t);
  } catch (const std::exception&) {
    throw ValueError("The log key must be 64 hex digits");
  }
}

}  // namespace tvl::runtime
