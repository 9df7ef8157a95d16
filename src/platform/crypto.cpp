// Digests, encodings, randomness and AES-256-GCM over OpenSSL.
#include "platform/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tvl::crypto {
namespace {

// Seal and open both take their offsets from these lengths, so a change makes data sealed earlier
// unreadable. Sealing 5 bytes gives 16 + 16 + 5 = 37.
constexpr std::size_t kNonceLen = 16;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kKeyLen = 32;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The buffer fits the largest digest and len gives the real size: 32 bytes for SHA-256, 16 for
// MD5, so 64 or 32 hex characters.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  return hex_encode(std::string_view(reinterpret_cast<char*>(out), len));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '=' has no value here and gives -1, so the decoder must deal with padding before it asks.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Initialisation takes three steps in a fixed order: the cipher, then the nonce length, then key
// and nonce. GCM assumes 12 bytes by default, so the length has to be set before a 16-byte nonce
// is read.
CipherCtx gcm_context(std::string_view key32, std::string_view nonce, bool encrypt) {
  if (key32.size() != kKeyLen) throw std::runtime_error("AES-256-GCM key must be 32 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher context allocation failed");
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, bytes(key32), bytes(nonce)) != 1)
    throw std::runtime_error("AES-256-GCM set-up failed");
  return ctx;
}

}  // namespace

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // The destructor does not run for an object whose constructor throws, so the context is freed
  // here; freeing null does nothing.
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("digest set-up failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    throw std::runtime_error("digest failed");
}

std::string Sha256::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len) != 1) throw std::runtime_error("digest failed");
  return hex_encode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string sha256_file_hex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("digest set-up failed");
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    }
    // Zero marks the end of the file. Short reads need no care because just the n bytes received
    // are hashed.
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1)
      throw std::runtime_error("digest failed");
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) throw std::runtime_error("digest failed");
  return hex_encode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string base64_encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = bytes(data);
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 77, 97, 110, or 0x4D616E; its four 6-bit parts 19, 22, 5 and 46 give "TWFu".
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // Eight bits fill one character and part of a second, the rest being zero: "M" gives 19 and
    // 16, so "TQ==".
    unsigned v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("invalid base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding counts just as the third or fourth character of the last group; an '=' elsewhere
      // is refused below as an invalid character.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) throw std::invalid_argument("invalid base64: data after padding");
      v[k] = b64_value(c);
      if (v[k] < 0) throw std::invalid_argument("invalid base64 character");
    }
    // "TQ==" gives 0x4D0000 and passes the check below; "TR==" gives 0x4D1000, whose low 16 bits
    // are not zero, and is refused. Each byte string thus has a single accepted spelling.
    unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    // Unused bits of the last group must be zero (canonical encoding).
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff)))
      throw std::invalid_argument("invalid base64: non-zero padding bits");
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string hex_encode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Taken as unsigned, since a negative char would index outside the digit table.
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("invalid hex: odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]);
    int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("invalid hex digit");
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random source failed");
  return out;
}

std::string uuid4() {
  std::string b = random_bytes(16);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: a drawn 0xff turns into 0x4f and 0xbf. The other 122 bits stay random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

double random_uniform(double a, double b) {
  // 53 random bits give a uniform double in [0, 1), as Python's random().
  std::string r = random_bytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : r) v = (v << 8) | c;
  // Dropping 11 of 64 bits leaves 53, and the divisor is 2^53, so u stays below 1. For v = 2^63, u
  // is 0.5, and the range 2 to 4 gives 3.
  double u = static_cast<double>(v >> 11) * (1.0 / 9007199254740992.0);
  return a + (b - a) * u;
}

std::string aes256gcm_seal(std::string_view key32, std::string_view plaintext) {
  std::string nonce = random_bytes(kNonceLen);
  CipherCtx ctx = gcm_context(key32, nonce, true);
  // GCM ciphertext is as long as the plaintext, so the result is sized once and the ciphertext
  // written straight behind the room kept for nonce and tag.
  std::string out(kNonceLen + kTagLen + plaintext.size(), '\0');
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + kNonceLen + kTagLen);
  int len = 0;
  std::size_t done = 0;
  // EVP lengths are int: feed large inputs in slices.
  while (done < plaintext.size()) {
    // A slice of 2^30 fits an int; 3 GiB of input, for example, goes through in three rounds.
    std::size_t slice = std::min<std::size_t>(plaintext.size() - done, 1 << 30);
    if (EVP_EncryptUpdate(ctx.get(), ct + done, &len, bytes(plaintext) + done, static_cast<int>(slice)) != 1)
      throw std::runtime_error("AES-256-GCM encryption failed");
    done += static_cast<std::size_t>(len);
  }
  // The final call adds no ciphertext in GCM but completes the tag, so it must come before the tag
  // is fetched.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + done, &len) != 1) throw std::runtime_error("AES-256-GCM encryption failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out.data() + kNonceLen) != 1)
    throw std::runtime_error("AES-256-GCM tag failed");
  std::copy(nonce.begin(), nonce.end(), out.begin());
  return out;
}

std::string aes256gcm_open(std::string_view key32, std::string_view sealed) {
  if (key32.size() != kKeyLen) throw std::runtime_error("AES-256-GCM key must be 32 bytes");
  // Exactly 32 bytes is accepted: it is a sealed empty text, whose tag is still checked.
  if (sealed.size() < kNonceLen + kTagLen) throw std::runtime_error("sealed data too short");
  std::string_view nonce = sealed.substr(0, kNonceLen);
  std::string tag(sealed.substr(kNonceLen, kTagLen));
  std::string_view ct = sealed.substr(kNonceLen + kTagLen);
  CipherCtx ctx = gcm_context(key32, nonce, false);
  std::string out(ct.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  std::size_t done = 0;
  while (done < ct.size()) {
    std::size_t slice = std::min<std::size_t>(ct.size() - done, 1 << 30);
    // The bytes in out are not yet authenticated here; they may leave the function only after the
    // final call below succeeds.
    if (EVP_DecryptUpdate(ctx.get(), pt + done, &len, bytes(ct) + done, static_cast<int>(slice)) != 1)
      throw std::runtime_error("AES-256-GCM decryption failed");
    done += static_cast<std::size_t>(len);
  }
  // The expected tag has to be in the context before the final call, which compares it with the
  // computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
    throw std::runtime_error("AES-256-GCM set-up failed");
  // A wrong key and altered data both end here, and the throw discards the decrypted text.
  if (EVP_DecryptFinal_ex(ctx.get(), pt + done, &len) != 1)
    throw std::runtime_error("MAC check failed");
  return out;
}

}  // namespace tvl::crypto
