#include "main/component_probes.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <curl/curl.h>

#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/pyjson.hpp"

namespace tvl::main::probes {
namespace {

std::string hmac_sha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
    return "";
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// The filter-graph escaping of one option value (\ ' : , ; [ ] =).
std::string escape_filter_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (std::strchr("\\':,;[]=", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool oss_client() {
  try {
    // RFC 2202, HMAC-SHA-1 test case 2.
    std::string mac = hmac_sha1("Jefe", "what do ya want for nothing?");
    return crypto::hex_encode(mac) == "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" &&
           crypto::base64_encode(mac) == "7/zfauXrL6LSdBbV8YTfnCWafHk=";
  } catch (...) {
    return false;
  }
}

bool oss_core() {
  try {
    return crypto::md5_hex("") == "d41d8cd98f00b204e9800998ecf8427e" &&
           crypto::uuid4().size() == 36;
  } catch (...) {
    return false;
  }
}

bool deepgram_http() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL) || !info->protocols) return false;
  bool https = false;
  for (const char* const* p = info->protocols; *p; ++p) {
    if (std::string_view(*p) == "https") https = true;
  }
  if (!https) return false;
  CURL* handle = curl_easy_init();
  if (!handle) return false;
  curl_easy_cleanup(handle);
  return true;
}

bool deepgram_records() {
  try {
    Json doc = pyjson::loads(
        R"({"results": {"utterances": [{"start": 0.5, "end": 1.25, "transcript": "hi", "speaker": 0}]}})");
    const Json& u = doc.at("results").at("utterances").at(0);
    return u.at("start").is_number() && u.at("end").get<double>() == 1.25 &&
           u.at("transcript").is_string() && u.at("speaker").is_number_integer();
  } catch (...) {
    return false;
  }
}

bool deepgram_websocket() {
  try {
    // RFC 6455, section 1.3.
    std::string key = std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::string accept =
        crypto::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
    return accept == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  } catch (...) {
    return false;
  }
}

bool ffmpeg_builder() {
  std::vector<std::string> argv = {"ffmpeg", "-y", "-i", "in.wav", "-af",
                                   "volume=" + escape_filter_value("1.5"), "out.wav"};
  return argv.size() == 7 && escape_filter_value("a:b,c") == "a\\:b\\,c";
}

bool dense_arrays() {
  std::vector<float> a(256, 0.5f);
  std::vector<float> b(256, 0.25f);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return std::accumulate(a.begin(), a.end(), 0.0) == 192.0;
}

}  // namespace tvl::main::probes
