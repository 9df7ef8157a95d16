#pragma once
// The bounded HTTP transport of local-provider mode: the only road from the
// local adapter to the service on a loopback address.
//
// Guarantees, for every call:
// - nothing is taken from the environment (proxy variables, netrc), no
//   redirect is followed, only http/https is spoken, and the connection is
//   refused unless the peer socket address is loopback;
// - no reply body is held beyond its bound (JSON 8 MiB, audio 128 MiB, a
//   redirect or failure body 64 KiB); nothing past the bound is read;
// - every transport failure, redirect and non-2xx status leaves as a
//   LocalProviderError with a LOCAL_ code, a fixed message, a redacted
//   excerpt of the reply as user detail and, for replies, the status.
//
// A reply that request() returns has been read whole within its bound; a
// failure while its body was still arriving passes as the HTTP client's own
// error (the caller's catch-all answers it). One client serves one thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.hpp"
#include "platform/pyjson.hpp"
#include "providers/local/config.hpp"

namespace tvl::providers::local {

inline constexpr std::size_t JSON_RESPONSE_LIMIT = 8388608;
inline constexpr std::size_t AUDIO_RESPONSE_LIMIT = 134217728;
inline constexpr std::size_t ERROR_RESPONSE_LIMIT = 65536;
inline constexpr double LOCAL_CONNECT_TIMEOUT_SEC = 5.0;

// What the body of a 2xx reply will be read as (it decides the bound).
enum class LocalReplyKind { Json, Audio };

struct LocalFilePart {
  std::string field;
  std::string filename;
  std::string content;
  std::string content_type;
};

// One request body: a JSON document, or form fields with file parts
// (multipart/form-data when there are file parts).
struct LocalRequestBody {
  std::optional<Json> json_body;
  std::vector<std::pair<std::string, std::string>> data;
  std::vector<LocalFilePart> files;
};

// A 2xx reply: status, headers (looked up without regard to case) and the
// body, read within the bound of its kind.
struct LocalResponse {
  long status = 0;
  http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const;
};

class LocalHttpClient {
 public:
  explicit LocalHttpClient(LocalProviderConfig config);
  LocalHttpClient(const LocalHttpClient&) = delete;
  LocalHttpClient& operator=(const LocalHttpClient&) = delete;

  const LocalProviderConfig& config() const { return config_; }
  // The default headers every request carries (custom headers, then
  // "Authorization: Bearer <key>" unless a custom one is configured).
  const http::Headers& default_headers() const { return default_headers_; }

  // Absolute URL of one call: the configured endpoint path replaces the
  // default route suffix.
  std::string endpoint(std::string_view default_suffix) const;

  // Sends and returns the 2xx reply; throws LocalProviderError otherwise.
  LocalResponse request(const std::string& method, const std::string& url, const LocalRequestBody& body = {},
                        LocalReplyKind kind = LocalReplyKind::Json);

  // The body as a JSON object (UTF-8, one leading BOM dropped).
  Json json(const LocalResponse& response) const;
  // The body as audio bytes; an empty body is refused.
  std::string audio(const LocalResponse& response) const;

  void close();  // harmless when called again

 private:
  LocalProviderConfig config_;
  http::Headers default_headers_;
  http::Client session_;
};

// Code of a failure reply: status and (redacted, bounded) body markers.
std::string local_error_code(long status, std::string_view detail);

}  // namespace tvl::providers::local
