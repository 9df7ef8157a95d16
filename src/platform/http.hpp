#pragma once
// HTTP client over libcurl.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Time-outs in seconds: connect, and the longest silence while reading.
// Never a cap on the whole transfer unless total_s is set.
struct Timeout {
  double connect_s = 10.0;
  double read_s = 10.0;
  std::optional<double> total_s;
  static Timeout both(double s) { return Timeout{s, s, std::nullopt}; }
};

struct MultipartPart {
  std::string name;
  std::string data;          // the value, or the file content when file_path is empty
  std::string file_path;     // send this file's content
  std::string filename;      // non-empty: a file part with this file name
  std::string content_type;  // optional
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> query;  // appended, URL-encoded
  Headers headers;
  std::optional<std::string> body;
  std::vector<MultipartPart> multipart;  // non-empty: multipart/form-data body
  Timeout timeout;
  bool follow_redirects = false;
  bool use_env_proxy = true;             // false: proxies from the environment are ignored
  std::string ca_file;                   // non-empty: trust the CA certificates of this PEM file instead
                                         // of the system's (verification stays on)
  std::optional<std::size_t> max_body_bytes;  // larger responses fail with kind TooLarge
  // Bound on the body of a reply whose status is not 2xx (none: max_body_bytes).
  std::optional<std::size_t> max_error_body_bytes;
  // Connect only to loopback peers: every socket address the transfer is
  // about to connect to is checked, so no later name lookup can lead
  // elsewhere; a refused peer fails with kind Connect. Also ignores netrc.
  bool loopback_only = false;
  // Streams the body: called per received chunk; return false to abort.
  // Only a 2xx body is streamed; any other status keeps its body in
  // Response::body.
  std::function<bool(std::string_view)> on_chunk;
  // Which statuses have their body streamed to on_chunk (default: every
  // 2xx); the body of any other status is kept in Response::body.
  std::function<bool(long status)> stream_status;
  // Called once with the status and headers of the response, before its
  // first body byte is taken (or after the transfer when it has no body).
  // An exception thrown here ends the transfer and leaves send() as it is.
  std::function<void(long status, const Headers& headers)> on_response;
  // false: no content coding is asked for or undone; the body arrives as
  // the server sent it.
  bool decode_content = true;
  // Connection overrides "HOST:PORT:CONNECT-HOST:CONNECT-PORT": the URL,
  // the Host header and the certificate check keep HOST.
  std::vector<std::string> connect_to;

  // Body as requests' json= would send it (json.dumps defaults, ASCII-escaped)
  // with Content-Type application/json.
  void set_json(const Json& value);
};

struct Response {
  long status = 0;
  Headers headers;  // in received order, names as sent
  std::string body;
  std::string effective_url;
  // First header value by case-insensitive name, or "".
  std::string header(std::string_view name) const;
  Json json() const;  // pyjson::loads(body)
};

struct HttpError : std::runtime_error {
  // Incomplete: the connection closed before the announced body was in.
  enum class Kind { Timeout, Connect, TooLarge, Aborted, Incomplete, Other };
  Kind kind;
  // The status of the reply when its head had fully arrived before the
  // failure (a failure while reading the body), 0 before that.
  long head_status = 0;
  // libcurl's result code of the transfer (0 when not from libcurl).
  int curl_code = 0;
  HttpError(Kind k, const std::string& what, long head = 0, int code = 0)
      : std::runtime_error(what), kind(k), head_status(head), curl_code(code) {}
};

// One request. Throws HttpError on transport failure; any HTTP status is a
// Response. TLS peers are verified.
Response send(const Request& request);

// A reusable client: default headers (a request's own header of the same
// name wins) and one connection pool.
class Client {
 public:
  explicit Client(Headers default_headers = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Response send(Request request);
  void close();  // harmless when called again
  bool closed() const;

 private:
  struct Impl;
  Impl* impl_;
};

// Percent-encodes everything but A-Z a-z 0-9 "-._~" (a space as "%20").
// Query parameters of a Request are encoded as a form would be (space "+").
std::string url_encode(std::string_view text);

}  // namespace tvl::http
