/*
 * Turns failures into JSON results and cleans service text before it enters them. The
 * LocalProviderError constructor does the cleaning and bounding, so to_result merely copies
 * finished fields. local_error_result accepts any exception and falls back to one fixed result.
 * The echo guard works the other way round: it searches the raw text, so that sanitising cannot
 * hide a match.
 */
#include "providers/local/errors.hpp"

#include <algorithm>
#include <string_view>

#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl::providers::local {
namespace {

constexpr std::string_view kFallbackCode = LOCAL_RESPONSE_INVALID;
constexpr std::string_view kFallbackMessage = "本地服务调用失败";
constexpr std::string_view kUnhandledResultMessage = "本地服务返回了客户端无法处理的结果。";
constexpr std::string_view kSecretEchoMessage = "本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。";

// Plain rendering of a JSON scalar (how the value prints as text).
std::string scalar_text(const Json& value) {
  // Follows Python's spelling for True, False and None. Integers take the default branch, since
  // their JSON text is already the plain form.
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_float:
      return num::py_float_repr(value.get<double>());
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
      return "None";
    default:
      return pyjson::dumps(value);
  }
}

// Deletes terminal escape sequences: ESC [ params* intermediates* final, else
// ESC plus one character from @ to _.
std::u32string strip_escapes(const std::u32string& in) {
  std::u32string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    if (in[i] != U'\x1b') {
      out.push_back(in[i++]);
      continue;
    }
    if (i + 1 < n && in[i + 1] == U'[') {
      // For ESC "[31mred" the parameters are "31" and the final character is "m", so "red"
      // remains.
      std::size_t j = i + 2;
      while (j < n && in[j] >= 0x30 && in[j] <= 0x3F) ++j;
      while (j < n && in[j] >= 0x20 && in[j] <= 0x2F) ++j;
      if (j < n && in[j] >= 0x40 && in[j] <= 0x7E) {
        i = j + 1;
        continue;
      }
    }
    // This also takes a sequence without a valid final character, because "[" lies in this range:
    // ESC "[31" at the end of the text leaves "31".
    if (i + 1 < n && in[i + 1] >= 0x40 && in[i + 1] <= 0x5F) {
      i += 2;
      continue;
    }
    out.push_back(in[i++]);  // a lone ESC: removed with the control characters
  }
  return out;
}

}  // namespace

// None has two forms, the empty variant and a JSON null.
bool DetailValue::is_none() const {
  if (std::holds_alternative<std::monostate>(value_)) return true;
  if (auto* j = std::get_if<Json>(&value_)) return j->is_null();
  return false;
}

std::string DetailValue::rendered() const {
  if (is_none()) return "";
  if (auto* s = std::get_if<std::string>(&value_)) return text::sanitize_utf8(*s);
  if (auto* b = std::get_if<RawBytes>(&value_)) return text::sanitize_utf8(b->bytes);
  // Only Json is left at this point, so std::get cannot throw.
  const Json& j = std::get<Json>(value_);
  if (j.is_object() || j.is_array()) return pyjson::dumps(j);  // non-ASCII kept as is
  return text::sanitize_utf8(scalar_text(j));
}

std::string DetailValue::raw_text() const {
  // Unlike rendered(), a missing value becomes "None" here and bytes stay exactly as received, so
  // the search compares unaltered text.
  if (std::holds_alternative<std::monostate>(value_)) return "None";
  if (auto* s = std::get_if<std::string>(&value_)) return *s;
  if (auto* b = std::get_if<RawBytes>(&value_)) return b->bytes;
  const Json& j = std::get<Json>(value_);
  if (j.is_object() || j.is_array()) return pyjson::dumps(j);
  return scalar_text(j);
}

std::string plain_user_detail(const DetailValue& value, const std::vector<std::string>& secrets) {
  if (value.is_none()) return "";
  std::u32string chars = strip_escapes(text::to_u32(value.rendered()));
  std::u32string kept;
  kept.reserve(chars.size());
  for (char32_t c : chars) {
    if (c >= 32 || c == U'\r' || c == U'\n' || c == U'\t') kept.push_back(c);
  }
  std::string out = text::from_u32(kept);
  // Redaction comes after the control characters are removed, so a secret broken up by an escape
  // sequence is whole again and matches. It comes before the cut, which could otherwise leave the
  // first part of a secret unrecognised at the end.
  text::redact_secrets(out, secrets);
  out = text::strip(out);
  if (text::utf8_length(out) > MAX_USER_DETAIL_CHARS) {
    out = text::utf8_slice(out, 0, static_cast<std::ptrdiff_t>(MAX_USER_DETAIL_CHARS));
  }
  return out;
}

bool configured_secret_in(const DetailValue& value, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return false;
  const std::string haystack = value.raw_text();
  for (const auto& secret : secrets) {
    // Empty secrets are skipped because find("") succeeds on any text.
    if (!secret.empty() && haystack.find(secret) != std::string::npos) return true;
  }
  return false;
}

void reject_configured_secret_echo(const DetailValue& value,
                                   const std::vector<std::string>& secrets) {
  std::vector<std::string> kept;
  for (const auto& s : secrets) {
    if (!s.empty()) kept.push_back(s);
  }
  if (configured_secret_in(value, kept)) {
    // The offending value travels with the secrets, so the constructor redacts it before it
    // becomes the user detail.
    throw LocalProviderError(std::string(kFallbackCode), std::string(kSecretEchoMessage),
                             LocalErrorInfo{value, kept, std::nullopt});
  }
}

// A code without the "LOCAL_" prefix becomes the fallback code, and an empty message becomes the
// fallback message. The base class keeps the message uncut for what().
LocalProviderError::LocalProviderError(const std::string& code_in, const std::string& message_in,
                                       const LocalErrorInfo& info)
    : RuntimeError(message_in),
      code(code_in.rfind("LOCAL_", 0) == 0 ? code_in : std::string(kFallbackCode)),
      message(message_in.empty() ? std::string(kFallbackMessage) : text::sanitize_utf8(message_in)),
      user_detail(plain_user_detail(info.user_detail, info.secrets)),
      http_status(info.http_status) {
  if (text::utf8_length(message) > MAX_LOCAL_ERROR_MESSAGE_CHARS) {
    message = text::utf8_slice(message, 0, static_cast<std::ptrdiff_t>(MAX_LOCAL_ERROR_MESSAGE_CHARS));
  }
}

Json LocalProviderError::to_result() const {
  Json result = Json::object();
  result["success"] = false;
  result["code"] = code;
  result["error_code"] = code;
  result["error"] = message;
  // Optional keys are left out rather than set to null or an empty text.
  if (!user_detail.empty()) result["user_detail"] = user_detail;
  if (http_status) result["http_status"] = *http_status;
  return result;
}

Json local_error_result(const std::exception& error) noexcept {
  try {
    if (auto* local = dynamic_cast<const LocalProviderError*>(&error)) return local->to_result();
    return LocalProviderError(std::string(kFallbackCode), std::string(kUnhandledResultMessage))
        .to_result();
  } catch (...) {
    // Reached when building the regular result itself throws. It is assembled by hand, without
    // going through the sanitiser again.
    Json result = Json::object();
    result["success"] = false;
    result["code"] = std::string(kFallbackCode);
    result["error_code"] = std::string(kFallbackCode);
    result["error"] = std::string(kUnhandledResultMessage);
    return result;
  }
}

Json local_error_result(std::exception_ptr error) noexcept {
  try {
    // Rethrowing is how the type behind an exception_ptr is recovered. A null pointer skips this
    // and, like an exception not derived from std::exception, ends at the fixed result below.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return local_error_result(e);
  } catch (...) {
  }
  return local_error_result(RuntimeError(""));
}

}  // namespace tvl::providers::local
