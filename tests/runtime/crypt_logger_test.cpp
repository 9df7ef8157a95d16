/*
 * Tests turning log records into single encrypted text lines and reading them back. The layout is
 * checked with OpenSSL directly as well as by round trip, so the same mistake made in both
 * directions would still show. Failed encryption and decryption come back as marked text, while a
 * malformed key raises ValueError when it is set or parsed. The last test sets the key of the
 * process, which the calls without a key argument then use.
 */
#include "runtime/crypt_logger.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>

#include "platform/crypto.hpp"
#include "platform/errors.hpp"

namespace {

const std::string kKey = "0123456789abcdef0123456789ABCDEF";  // 32 bytes, tests only

// Independent reader of the line layout: nonce(16) | tag(16) | ciphertext.
std::string openssl_open(const std::string& key, const std::string& raw) {
  // Needs at least 32 bytes: substr throws when its start lies beyond the end. Exactly 32 bytes
  // give an empty ciphertext.
  std::string nonce = raw.substr(0, 16), tag = raw.substr(16, 16), ct = raw.substr(32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(ct.size(), '\0');
  int len = 0;
  // The order matters: the cipher comes first, then the nonce length, since GCM assumes 12 bytes
  // unless told 16, and only then key and nonce. The chain stops at the first step that fails.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(ct.data()),
                              static_cast<int>(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  int fin = 0;
  // The tag is compared here. DecryptUpdate has already given out plaintext without checking it,
  // so the output counts only if this call succeeds.
  ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : "<tag mismatch>";
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST(CryptLogger, LineLengthsAndLayout) {
  struct Case {
    std::string record;
    std::size_t line_length;
  };
  // Base64 turns each started group of 3 bytes into 4 characters. "a" makes 32 + 1 = 33 bytes, 11
  // groups, 44 characters; the three Chinese characters make 32 + 9 = 41 bytes, 14 groups, 56
  // characters.
  const std::vector<Case> cases = {
      {"a", 44},                     // 33 bytes: no padding
      {"abc", 48},                   // 35 bytes: one "="
      {"中文字", 4 * ((32 + 9 + 2) / 3)},  // three bytes per character
  };
  for (const auto& c : cases) {
    std::string line = tvl::runtime::encrypt_log_with(kKey, c.record);
    EXPECT_EQ(line.size(), c.line_length) << c.record;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::string raw = tvl::crypto::base64_decode(line);
    EXPECT_EQ(raw.size(), 32 + c.record.size());
    EXPECT_EQ(openssl_open(kKey, raw), c.record);
  }
  EXPECT_EQ(tvl::runtime::encrypt_log_with(kKey, "abc").back(), '=');
  EXPECT_NE(tvl::runtime::encrypt_log_with(kKey, "a").back(), '=');
}

TEST(CryptLogger, RoundTripsAndFreshNonces) {
  const std::string record = "[2024-01-02 03:04:05] line one\n  line two\n";
  std::set<std::string> lines;
  for (int i = 0; i < 20; ++i) {
    std::string line = tvl::runtime::encrypt_log_with(kKey, record);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(tvl::runtime::decrypt_log_with(kKey, line), record);
    EXPECT_EQ(tvl::runtime::decrypt_log_with(kKey, line + "\n"), record);  // line break skipped
    lines.insert(line);
  }
  // Equal records under one key must still give 20 different lines: repeating a nonce in GCM would
  // expose how records relate.
  EXPECT_EQ(lines.size(), 20u);
}

TEST(CryptLogger, EmptyAndUnencryptableRecords) {
  EXPECT_EQ(tvl::runtime::encrypt_log_with(kKey, ""), "");
  const std::string bad_utf8 = "abc\xff\xfe";
  // The text is kept in clear behind the marker, so the record is not lost.
  EXPECT_EQ(tvl::runtime::encrypt_log_with(kKey, bad_utf8), "[ENCRYPT_ERROR] " + bad_utf8);
  EXPECT_EQ(tvl::runtime::encrypt_log_with("short key", "abc"), "[ENCRYPT_ERROR] abc");
}

TEST(CryptLogger, UnreadableLinesGiveDecryptError) {
  const std::string line = tvl::runtime::encrypt_log_with(kKey, "secret record");
  std::string flipped = line;
  // The line has 60 characters for 45 bytes. Character 40 starts the group for bytes 30 to 32, so
  // the change lands in byte 30, inside the tag. The choice of letter makes sure that something
  // really changes.
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  const std::string other_key(32, 'k');
  // The cut line has 40 characters, which decode to 30 bytes, too few for nonce and tag.
  const std::vector<std::string> lines = {
      flipped,                                            // changed character
      line.substr(0, 40),                                 // fewer than 32 bytes decoded
      "",                                                 // nothing
      "abc",                                              // bad padding
      "[ENCRYPT_ERROR] [2024-01-01 00:00:00] clear text", // a failure line
  };
  for (const auto& l : lines) {
    std::string r = tvl::runtime::decrypt_log_with(kKey, l);
    EXPECT_TRUE(starts_with(r, "[DECRYPT_ERROR] ")) << l << " -> " << r;
    EXPECT_EQ(r.find("secret record"), std::string::npos);
  }
  EXPECT_TRUE(starts_with(tvl::runtime::decrypt_log_with(other_key, line), "[DECRYPT_ERROR] "));
}

TEST(CryptLogger, ProcessKeyAndKeyText) {
  EXPECT_THROW(tvl::runtime::set_log_key("too short"), tvl::ValueError);
  tvl::runtime::set_log_key(kKey);
  EXPECT_TRUE(tvl::runtime::has_log_key());
  EXPECT_EQ(tvl::runtime::decrypt_log(tvl::runtime::encrypt_log("abc")), "abc");
  EXPECT_EQ(tvl::runtime::decrypt_log_with(kKey, tvl::runtime::encrypt_log("abc")), "abc");

  const std::string hex = tvl::crypto::hex_encode(kKey);
  EXPECT_EQ(tvl::runtime::parse_log_key_hex("  " + hex + "\n"), kKey);
  // A good key text has 64 hex digits. These are one byte short, one byte long, right in length
  // but not hex, and empty.
  for (const std::string& bad : {hex.substr(2), hex + "00", "zz" + hex.substr(2), std::string()}) {
    try {
      tvl::runtime::parse_log_key_hex(bad);
      ADD_FAILURE() << "accepted a bad key text";
    } catch (const tvl::ValueError& e) {
      // The message must not repeat the key text, which may be close to a real key. The empty text
      // is left out because searching for it succeeds in any string.
      if (!bad.empty()) {
        EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
      }
    }
  }
}

}  // namespace
