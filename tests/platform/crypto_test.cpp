/*
 * Checks digests, base64, hex, random values and AES-256-GCM sealing in tvl::crypto. The digests
 * and one sealed record are held against fixed answers, because a round trip alone would also pass
 * if both directions shared a mistake. The file digest is compared with the in-memory one, so it
 * relies on the known answers for its own correctness. Malformed base64 or hex is expected as
 * std::invalid_argument, while a record that does not open or a key of the wrong length is a
 * std::runtime_error.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace c = tvl::crypto;

TEST(Crypto, DigestsKnownAnswers) {
  EXPECT_EQ(c::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(c::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(c::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(c::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // An embedded NUL is data, not the end of the input.
  EXPECT_EQ(c::sha256_hex(std::string("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  // The explicit length 3 keeps the NUL in the string; built from the literal alone, it would end
  // at "a".
  EXPECT_EQ(c::md5_hex(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
  EXPECT_NE(c::sha256_hex(std::string("a\0b", 3)), c::sha256_hex("a"));
}

TEST(Crypto, FileDigestMatchesInMemoryDigest) {
  auto path = std::filesystem::temp_directory_path() / ("tvl_crypto_test_" + c::uuid4());
  // The byte pattern shifts by one after every 512 bytes, so neighbouring blocks differ and a read
  // that mixes them up changes the digest.
  std::string content;
  for (int i = 0; i < 3'000'000; ++i) content += static_cast<char>(i * 7 + (i >> 9));
  {
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  EXPECT_EQ(c::sha256_file_hex(path.string()), c::sha256_hex(content));
  std::filesystem::remove(path);
  // With the file gone, the digest has to be an error and not the digest of empty input.
  EXPECT_THROW(c::sha256_file_hex(path.string()), std::system_error);
}

TEST(Crypto, Base64RoundTripAndPadding) {
  struct Case {
    std::string raw, encoded;
  };
  // One to six bytes go through each padding length twice. The last case, fb ff bf, splits into
  // the 6-bit values 62, 63, 62, 63 and so needs both "+" and "/".
  const std::vector<Case> cases = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c::base64_encode(k.raw), k.encoded);
    EXPECT_EQ(c::base64_decode(k.encoded), k.raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(c::base64_decode(c::base64_encode(all)), all);
  EXPECT_EQ(c::base64_encode(std::string(1000, 'x')).find('\n'), std::string::npos);
}

TEST(Crypto, Base64StrictDecodeRejectsBadInput) {
  // "Zh==" and "Zm9=" have the right shape but leave non-zero bits behind the last whole byte: "f"
  // is "Zg==" and "fo" is "Zm8=". The others break the padding, use the URL alphabet or hold
  // whitespace.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "Zh==", "Zm9=", "=Zm9", "Zm 9v"}) {
    EXPECT_THROW(c::base64_decode(bad), std::invalid_argument) << bad;
  }
}

TEST(Crypto, Hex) {
  EXPECT_EQ(c::hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(c::hex_decode("0001ABff"), std::string("\x00\x01\xab\xff", 4));
  // An odd number of digits is refused, as are characters that are not hex digits.
  EXPECT_THROW(c::hex_decode("abc"), std::invalid_argument);
  EXPECT_THROW(c::hex_decode("zz"), std::invalid_argument);
}

TEST(Crypto, RandomnessShape) {
  EXPECT_EQ(c::random_bytes(0).size(), 0u);
  EXPECT_EQ(c::random_bytes(33).size(), 33u);
  EXPECT_NE(c::random_bytes(16), c::random_bytes(16));

  const std::regex uuid_re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = c::uuid4();
    EXPECT_TRUE(std::regex_match(u, uuid_re)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);

  // The bounds start swapped so that the first draw sets both. Each outer tenth of the range is
  // missed by all 2000 draws with a chance of 0.9^2000, so the two checks after the loop do not
  // fail by luck.
  double lo = 1e9, hi = -1e9;
  for (int i = 0; i < 2000; ++i) {
    double v = c::random_uniform(-0.5, 1.5);
    EXPECT_GE(v, -0.5);
    EXPECT_LE(v, 1.5);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LT(lo, -0.3);
  EXPECT_GT(hi, 1.3);
  EXPECT_EQ(c::random_uniform(2.0, 2.0), 2.0);
}

TEST(Crypto, GcmOpensKnownAnswerWith16ByteNonce) {
  // nonce(16) + tag(16) + ciphertext produced by an independent AES-GCM
  // implementation with a 16-byte IV.
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  const std::string sealed = c::hex_decode(
      "6465666768696a6b6c6d6e6f707172739b5ee6959af4d7fdb53ac95d54f2e05b83817363d03917e99fc99ca977e7d6556a4b68f0c1cf0"
      "4b66565b1d3b99b68af");
  EXPECT_EQ(c::aes256gcm_open(key, sealed), "[2024-01-01 00:00:00] 你好 log");
}

TEST(Crypto, GcmSealLayoutAndRoundTrip) {
  const std::string key(32, 'k');
  for (const std::string& text : {std::string(), std::string("abc"), std::string("多行\n记录\n"), std::string(100000, 'z')}) {
    auto a = c::aes256gcm_seal(key, text);
    auto b = c::aes256gcm_seal(key, text);
    // 32 is the 16-byte nonce plus the 16-byte tag; the ciphertext is as long as the text, so an
    // empty text seals to 32 bytes.
    EXPECT_EQ(a.size(), 32 + text.size());
    EXPECT_NE(a.substr(0, 16), b.substr(0, 16));  // fresh nonce each time
    EXPECT_EQ(c::aes256gcm_open(key, a), text);
    EXPECT_EQ(c::aes256gcm_open(key, b), text);
  }
  // 32 + 3 = 35 bytes make 12 base64 groups of 4 characters, the last one padded.
  EXPECT_EQ(c::base64_encode(c::aes256gcm_seal(key, "abc")).size(), 48u);
}

TEST(Crypto, GcmRejectsTamperingWrongKeyAndBadSizes) {
  const std::string key(32, 'k');
  const std::string sealed = c::aes256gcm_seal(key, "secret record");
  // First and last byte of the nonce (0, 15) and of the tag (16, 31), then two bytes of the
  // ciphertext.
  for (std::size_t pos : {0u, 15u, 16u, 31u, 32u, 40u}) {
    std::string t = sealed;
    t[pos] ^= 0x01;
    EXPECT_THROW(c::aes256gcm_open(key, t), std::runtime_error) << pos;
  }
  EXPECT_THROW(c::aes256gcm_open(std::string(32, 'j'), sealed), std::runtime_error);
  // 31 bytes cannot hold nonce and tag; the next check cuts the ciphertext instead, which the tag
  // has to reveal.
  EXPECT_THROW(c::aes256gcm_open(key, sealed.substr(0, 31)), std::runtime_error);
  EXPECT_THROW(c::aes256gcm_open(key, sealed.substr(0, sealed.size() - 1)), std::runtime_error);
  EXPECT_THROW(c::aes256gcm_seal(std::string(31, 'k'), "x"), std::runtime_error);
  EXPECT_THROW(c::aes256gcm_open(std::string(33, 'k'), sealed), std::runtime_error);
}

TEST(Crypto, GcmIsSafeFromManyThreads) {
  const std::string key(32, 'q');
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; failures are only
    // counted here and checked after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string text = "thread " + std::to_string(t) + " record " + std::to_string(i);
        if (c::aes256gcm_open(key, c::aes256gcm_seal(key, text)) != text) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
