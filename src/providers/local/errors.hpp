#pragma once
// Error contract of local-provider mode: coded errors, their results, and the
// sanitiser that keeps configured credentials out of everything we answer.
//
// Nothing here holds state; every function may run on any thread.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors.hpp"
#include "platform/pyjson.hpp"

namespace tvl::providers::local {

// The codes of local-provider failures, as results and the front end name them.
inline constexpr const char* LOCAL_AUTH_FAILED = "LOCAL_AUTH_FAILED";
inline constexpr const char* LOCAL_BUSY = "LOCAL_BUSY";
inline constexpr const char* LOCAL_CAPABILITY_MISMATCH = "LOCAL_CAPABILITY_MISMATCH";
inline constexpr const char* LOCAL_CONTEXT_LIMIT = "LOCAL_CONTEXT_LIMIT";
inline constexpr const char* LOCAL_ENDPOINT_FORBIDDEN = "LOCAL_ENDPOINT_FORBIDDEN";
inline constexpr const char* LOCAL_ENDPOINT_UNREACHABLE = "LOCAL_ENDPOINT_UNREACHABLE";
inline constexpr const char* LOCAL_INPUT_INVALID = "LOCAL_INPUT_INVALID";
inline constexpr const char* LOCAL_LANGUAGE_UNSUPPORTED = "LOCAL_LANGUAGE_UNSUPPORTED";
inline constexpr const char* LOCAL_MODEL_NOT_FOUND = "LOCAL_MODEL_NOT_FOUND";
inline constexpr const char* LOCAL_OUT_OF_MEMORY = "LOCAL_OUT_OF_MEMORY";
inline constexpr const char* LOCAL_RESPONSE_INVALID = "LOCAL_RESPONSE_INVALID";
inline constexpr const char* LOCAL_TIMEOUT = "LOCAL_TIMEOUT";

// Longest user detail, in code points.
inline constexpr std::size_t MAX_USER_DETAIL_CHARS = 4000;
// Longest message, in code points.
inline constexpr std::size_t MAX_LOCAL_ERROR_MESSAGE_CHARS = 500;

// Raw bytes received from a service (decoded as UTF-8 with U+FFFD for bad
// sequences when rendered).
struct RawBytes {
  std::string bytes;
};

// A detail value: none, text, raw bytes or any JSON value (objects and arrays
// are rendered as JSON text with non-ASCII kept; a JSON string is text; other
// scalars get their plain rendering, null counts as none).
class DetailValue {
 public:
  DetailValue() = default;  // none
  DetailValue(std::nullopt_t) {}
  DetailValue(std::string text) : value_(std::move(text)) {}
  DetailValue(std::string_view text) : value_(std::string(text)) {}
  DetailValue(const char* text) : value_(std::string(text ? text : "")) {}
  DetailValue(RawBytes bytes) : value_(std::move(bytes)) {}
  DetailValue(Json json) : value_(std::move(json)) {}

  bool is_none() const;
  // Text form for the sanitiser (step 2 of plain_user_detail).
  std::string rendered() const;
  // Text for the echo guard: the value itself when it is text, else its plain
  // rendering (nothing sanitised).
  std::string raw_text() const;

 private:
  std::variant<std::monostate, std::string, RawBytes, Json> value_;
};

// The named arguments of LocalProviderError.
struct LocalErrorInfo {
  DetailValue user_detail = {};
  std::vector<std::string> secrets = {};
  std::optional<long> http_status = std::nullopt;
};

// An expected failure of a local endpoint with a stable code. what() is the
// message exactly as received; `message` is the bounded user-facing text.
class LocalProviderError : public RuntimeError {
 public:
  LocalProviderError(const std::string& code, const std::string& message,
                     const LocalErrorInfo& info = {});

  std::string code;
  std::string message;
  std::string user_detail;
  std::optional<long> http_status;

  // {"success": false, "code", "error_code", "error"[, "user_detail"][, "http_status"]}
  Json to_result() const;
};

// The error result of any error: a LocalProviderError's own result, else the
// fixed "LOCAL_RESPONSE_INVALID" result (nothing of the error is shown).
Json local_error_result(const std::exception& error) noexcept;
Json local_error_result(std::exception_ptr error) noexcept;

// Printable, bounded (MAX_USER_DETAIL_CHARS) detail with every configured
// secret replaced by "[REDACTED]".
std::string plain_user_detail(const DetailValue& value,
                              const std::vector<std::string>& secrets = {});

// True when a non-empty secret occurs in the value's raw text.
bool configured_secret_in(const DetailValue& value, const std::vector<std::string>& secrets = {});

// Throws LocalProviderError("LOCAL_RESPONSE_INVALID", ...) when a configured
// secret occurs in the value.
void reject_configured_secret_echo(const DetailValue& value,
                                   const std::vector<std::string>& secrets = {});

}  // namespace tvl::providers::local
