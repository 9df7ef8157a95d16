#pragma once
// Digests, Base64, AES-256-GCM and randomness (OpenSSL).
#include <cstdint>
#include <string>
#include <string_view>

namespace tvl::crypto {

std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
// Digest of a file's content, streamed; throws std::system_error when unreadable.
std::string sha256_file_hex(const std::string& path);

// SHA-256 of data fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex_digest();  // lower-case hex; call once, after the last update

 private:
  void* ctx_;
};

std::string base64_encode(std::string_view data);
// Strict decoding; throws std::invalid_argument on bad input.
std::string base64_decode(std::string_view text);
std::string hex_encode(std::string_view data);
// Throws std::invalid_argument on odd length or a non-hex digit.
std::string hex_decode(std::string_view hex);

std::string random_bytes(std::size_t n);
std::string uuid4();                // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
double random_uniform(double a, double b);

// AES-256-GCM with a 16-byte random nonce. Returns nonce + tag + ciphertext.
// Throws std::runtime_error on failure (e.g. key not 32 bytes).
std::string aes256gcm_seal(std::string_view key32, std::string_view plaintext);
// Input nonce(16) + tag(16) + ciphertext; throws std::runtime_error when the
// tag does not verify.
std::string aes256gcm_open(std::string_view key32, std::string_view sealed);

}  // namespace tvl::crypto
