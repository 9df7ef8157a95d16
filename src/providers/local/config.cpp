/*
 * Turns JSON read from a descriptor into a checked LocalProviderConfig. read_local_provider_config
 * gathers the bytes and hands them to parse_local_provider_config, which fills one record step by
 * step; helpers return a normalised value or end the parse with an exception. Later steps lean on
 * earlier ones: the stage decides which protocol is allowed, and the api key and headers must be
 * settled before the language capability can be searched for them. The address is resolved only
 * after those checks have passed, so a bad document causes no name lookup.
 */
#include "providers/local/config.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <regex>

#include "providers/local/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "providers/local/json_text.hpp"

namespace tvl::providers::local {
namespace {

// The four character limits count code points and shorten a value instead of refusing it;
// kMaxConcurrency likewise clamps.
constexpr std::size_t kMaxModelChars = 256;
constexpr std::size_t kMaxEndpointPathChars = 512;
constexpr std::size_t kMaxApiKeyChars = 8192;
constexpr std::size_t kMaxResponseFormatChars = 32;
constexpr int kMaxConcurrency = 8;

// Being noreturn, it lets callers use a pointer right after its null check and lets parse_document
// end in a catch block without a return.
[[noreturn]] void refuse(const std::string& message, const char* code = LOCAL_CAPABILITY_MISMATCH) {
  throw LocalProviderError(code, message);
}

// Trimmed and lowercased so that spellings such as " OpenAI " compare equal to the plain words
// tested later.
std::string normalised_word(const Json* value, const std::string& fallback) {
  return text::lower(text::strip(json_text_or(value, fallback)));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path: "%" and two hex digits give one byte, any other
// "%" stays; the bytes are read as UTF-8 (bad sequences as U+FFFD).
std::string percent_decoded(std::string_view path) {
  std::string bytes;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must exist, so a final "%2" stays as it is. Decoding is a single pass: "%252e"
    // gives "%2e", not ".".
    if (path[i] == '%' && i + 2 < path.size() && hex_digit(path[i + 1]) >= 0 && hex_digit(path[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
      i += 2;
    } else {
      bytes += path[i];
    }
  }
  return text::sanitize_utf8(bytes);
}

// An empty path is valid and means that none was configured. Separators and control characters are
// looked for in the path as written, dot segments in its decoded form.
bool valid_endpoint_path(const std::string& path) {
  if (path.empty()) return true;
  if (path[0] != '/') return false;
  if (path.find_first_of("?#\\") != std::string::npos || path.find("://") != std::string::npos) return false;
  // Code points are tested instead of bytes, because 80 to 9F also occur as continuation bytes of
  // ordinary characters.
  for (char32_t c : text::to_u32(path)) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;  // no header or request-line injection
  }
  // Decoding first reveals hidden dot segments: "/v1/%2e%2e/x" splits into "", "v1", ".." and "x"
  // and is refused. A name such as "..a" passes, since only whole pieces are compared.
  const std::string decoded = percent_decoded(path);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = decoded.find('/', start);
    std::string piece = decoded.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "." || piece == "..") return false;
    // The last piece has been tested by now, so "/v1/.." is refused too.
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// A whole number: a JSON number's whole part, a text holding a decimal
// integer, true as 1; anything else 1. Clamped to 1..8 (in double first, so
// 1e300 is simply large).
int whole_concurrency(const Json* value) {
  double number = 1.0;
  if (value) {
    if (value->is_boolean()) {
      number = value->get<bool>() ? 1.0 : 0.0;
    } else if (value->is_number_integer() || value->is_number_unsigned()) {
      number = value->get<double>();
    } else if (value->is_number_float()) {
      double d = value->get<double>();
      // The fraction is dropped, so 2.9 gives 2; infinities and NaN fall back to 1.
      number = std::isfinite(d) ? std::trunc(d) : 1.0;
    } else if (value->is_string()) {
      const std::string& s = value->get_ref<const std::string&>();
      if (auto parsed = num::parse_py_int(s)) {
        number = static_cast<double>(*parsed);
      } else {
        // Integers too large for parse_py_int are recognised by their shape and only their sign
        // matters: "99999999999999999999" becomes 1e300 and ends as 8, while the same number with
        // a minus ends as 1.
        static const std::regex kHuge(R"(\s*([+-]?)\d[\d_]*\s*)");
        std::smatch m;
        if (std::regex_match(s, m, kHuge)) number = m[1] == "-" ? -1.0 : 1e300;  // beyond 64 bits
      }
    }
  }
  // The bounds are applied before the cast, because converting a double outside the range of int
  // is undefined. Zero, false and negative numbers end as 1.
  if (number < 1.0) return 1;
  if (number > kMaxConcurrency) return kMaxConcurrency;
  return static_cast<int>(number);
}

bool has_key_control(std::string_view key) {
  // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 text, are not negative and taken
  // for control characters. A tab is allowed.
  for (unsigned char c : key) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// Serves both LocalProviderConfig::secrets() and the capability check during parsing, so the two
// agree on what counts as a credential. Duplicates are kept.
std::vector<std::string> non_empty_secrets(const std::string& api_key, const HeaderList& headers) {
  std::vector<std::string> secrets;
  if (!api_key.empty()) secrets.push_back(api_key);
  for (const auto& [name, value] : headers) {
    if (!value.empty()) secrets.push_back(value);
  }
  return secrets;
}

Json parse_document(std::string_view bytes) {
  // Size.
  if (bytes.size() > MAX_STDIN_BYTES) refuse("本地服务配置过大，已拒绝读取。");
  // JSON (bytes that are not UTF-8 cannot be read either).
  try {
    // Thrown inside the try on purpose: bad UTF-8 and bad JSON end in the same refusal, and the
    // text of the caught exception is not passed on.
    if (!text::is_valid_utf8(bytes)) throw pyjson::JsonDecodeError("not UTF-8");
    return pyjson::loads(bytes);
  } catch (const std::exception&) {
    refuse("无法读取本地服务配置。");
  }
}

// Accepts 1 and 1.0; the text "1" and true are not numbers here and fail. Unsigned values are
// compared in their own type, so a huge one cannot wrap.
bool schema_version_is_one(const Json& document) {
  const Json* version = json_member(document, "schema_version");
  if (!version || !version->is_number()) return false;
  if (version->is_number_float()) return version->get<double>() == 1.0;
  if (version->is_number_unsigned()) return version->get<std::uint64_t>() == 1;
  return version->get<std::int64_t>() == 1;
}

}  // namespace

std::vector<std::string> LocalProviderConfig::secrets() const { return non_empty_secrets(api_key, headers); }

std::string LocalProviderConfig::resolve_language(std::string_view language, const LanguageFallback& fallback) const {
  return language_capability.resolve(language, fallback);
}

LocalProviderConfig parse_local_provider_config(std::string_view bytes, const std::optional<std::string>& expected_stage,
                                                const HostResolver& resolve) {
  const Json document = parse_document(bytes);
  // Version.
  if (!document.is_object() || !schema_version_is_one(document)) refuse("不支持的本地服务配置版本。");
  // Stage.
  LocalProviderConfig config;
  // A missing stage becomes an empty word, which matches none of the three names and is refused.
  config.stage = normalised_word(json_member(document, "stage"), "");
  if ((config.stage != "asr" && config.stage != "llm" && config.stage != "tts") ||
      (expected_stage && config.stage != *expected_stage)) {
    refuse("本地服务配置与当前处理阶段不匹配。");
  }
  // Provider.
  const Json* provider = json_member(document, "provider");
  if (!provider || !provider->is_object()) refuse("本地服务配置缺少 provider。");
  // Protocol for the stage.
  std::string protocol = normalised_word(json_member(*provider, "protocol"), "openai");
  // Unifies the spellings: "OpenAI-Compatible" arrives in lower case, becomes "openai_compatible"
  // and then "openai". As "openai" is also the default, a "tts" envelope has to name its protocol
  // to be accepted.
  for (char& c : protocol) {
    if (c == '-') c = '_';
  }
  if (protocol == "openai_compatible") protocol = "openai";
  if (protocol != "openai" && protocol != "tvl_tts_v1") refuse("当前版本不支持所选本地服务协议。");
  // Only two protocols are left at this point, and these two checks tie "asr" and "llm" to
  // "openai" and "tts" to "tvl_tts_v1".
  if (config.stage != "tts" && protocol != "openai") refuse("当前阶段只支持 OpenAI-compatible 协议。");
  if (config.stage == "tts" && protocol != "tvl_tts_v1") refuse("本地 TTS 仅支持具备参考音频克隆能力的 TVL TTS v1 协议。");
  config.protocol = protocol;
  // No fixed voice for clone synthesis.
  if (config.stage == "tts" && json_member(*provider, "voice")) refuse("克隆配音不接受固定音色 voice 配置。");
  // Model.
  const std::string model = text::strip(json_text_or(json_member(*provider, "model"), ""));
  if (model.empty()) refuse("请配置本地模型名称。", LOCAL_MODEL_NOT_FOUND);
  // Endpoint path.
  const std::string endpoint_path = text::strip(json_text_or(json_member(*provider, "endpoint_path"), ""));
  if (!valid_endpoint_path(endpoint_path)) refuse("自定义接口路径格式无效。", LOCAL_ENDPOINT_FORBIDDEN);
  // Concurrency.
  config.max_concurrency = whole_concurrency(json_member(*provider, "max_concurrency"));
  // Api key (cut first; the characters after the cut are never looked at).
  config.api_key = text::utf8_slice(json_text_or(json_member(*provider, "api_key"), ""), 0,
                                    static_cast<std::ptrdiff_t>(kMaxApiKeyChars));
  if (config.api_key.find_first_of("\r\n") != std::string::npos || has_key_control(config.api_key)) {
    refuse("本地服务 API Key 格式无效。");
  }
  // Response format (tested after its cut).
  config.response_format = text::utf8_slice(normalised_word(json_member(*provider, "response_format"), "wav"), 0,
                                            static_cast<std::ptrdiff_t>(kMaxResponseFormatChars));
  static const std::regex kFormat("[a-z0-9_-]{1,32}");
  // regex_match has to cover the whole text, so an empty format or one with a dot or space is
  // refused. An overlong one has already been cut to 32 and is judged by what remains.
  if (!std::regex_match(config.response_format, kFormat)) refuse("本地服务响应格式无效。");
  // Headers.
  config.headers = validate_headers(json_member(*provider, "headers"));
  // Language capability.
  config.language_capability = validate_language_capability(json_member(*provider, "language_capability"));
  // No credential inside the capability.
  if (capability_contains_secret(config.language_capability, non_empty_secrets(config.api_key, config.headers))) {
    refuse("本地服务语言能力包含已配置凭据，已拒绝读取。");
  }
  // Loopback address (the only name lookup).
  config.base_url = validate_loopback_url(json_member(*provider, "base_url"), resolve);
  // Time-out.
  config.timeout_sec = bounded_timeout(json_member(*provider, "timeout_sec"));
  // The record.
  config.model = text::utf8_slice(model, 0, static_cast<std::ptrdiff_t>(kMaxModelChars));
  config.endpoint_path = text::utf8_slice(endpoint_path, 0, static_cast<std::ptrdiff_t>(kMaxEndpointPathChars));
  return config;
}

LocalProviderConfig read_local_provider_config(int fd, const std::optional<std::string>& expected_stage) {
  std::string bytes;
  // The one byte above the limit lets parse_document tell an oversized envelope from one of
  // exactly the allowed size, without reading the rest.
  const std::size_t cap = MAX_STDIN_BYTES + 1;
  bytes.resize(cap);
  std::size_t filled = 0;
  // A pipe may deliver fewer bytes than asked for, so reading goes on until the end or the cap; a
  // call interrupted by a signal is repeated.
  while (filled < cap) {
    ssize_t n = ::read(fd, bytes.data() + filled, cap - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of the stream, or a stream that cannot be read: what came so far counts
    filled += static_cast<std::size_t>(n);
  }
  // Drops the unused zero bytes, which would otherwise follow the JSON as trailing data.
  bytes.resize(filled);
  return parse_local_provider_config(bytes, expected_stage);
}

}  // namespace tvl::providers::local
