/*
 * Sends requests to the configured service and sorts each outcome into a 2xx reply or an
 * exception, in most cases a coded LocalProviderError. request builds a bounded transport request
 * and sends it through a session that already carries the default headers. json and audio then
 * check the body of a reply that request returned. The configuration stays in the client, and its
 * secrets go along with service text so that error details are redacted.
 */
#include "providers/local/http_client.hpp"

#include <curl/curl.h>

#include <exception>

#include "providers/local/errors.hpp"
#include "platform/text.hpp"

namespace tvl::providers::local {
namespace {

constexpr const char* kTooLarge = "本地服务返回的数据过大。";

http::Headers session_headers(const LocalProviderConfig& config) {
  http::Headers headers;
  bool custom_authorization = false;
  for (const auto& [name, value] : config.headers) {
    headers.emplace_back(name, value);
    // A custom Authorization header in any letter case wins over the API key; otherwise two such
    // headers would be sent.
    custom_authorization = custom_authorization || text::iequals_ascii(name, "authorization");
  }
  if (!config.api_key.empty() && !custom_authorization) headers.emplace_back("Authorization", "Bearer " + config.api_key);
  return headers;
}

std::string strip_slashes_right(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string strip_slashes_left(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

// Failures of libcurl that mean the service could not be reached (refused,
// reset or closed connection, a reply that is not HTTP, TLS or proxy).
bool is_connection_failure(const http::HttpError& e) {
  // This kind is enough by itself; the curl codes are consulted for errors of other kinds.
  if (e.kind == http::HttpError::Kind::Connect) return true;
  switch (e.curl_code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

http::Request build_request(const std::string& method, const std::string& url, const LocalRequestBody& body,
                            LocalReplyKind kind, double timeout_sec) {
  http::Request r;
  r.method = method;
  r.url = url;
  r.timeout = http::Timeout{LOCAL_CONNECT_TIMEOUT_SEC, timeout_sec, std::nullopt};
  // With redirects off, a 3xx reply comes back to request, which refuses it; following one could
  // lead away from the configured address. An environment proxy would likewise route the request,
  // credentials included, through another host.
  r.follow_redirects = false;
  r.use_env_proxy = false;
  r.loopback_only = true;
  // Speech replies have their own size bound, and error bodies are bounded separately on the next
  // line.
  r.max_body_bytes = kind == LocalReplyKind::Audio ? AUDIO_RESPONSE_LIMIT : JSON_RESPONSE_LIMIT;
  r.max_error_body_bytes = ERROR_RESPONSE_LIMIT;
  // One form of body is chosen, in this order: JSON, multipart, URL-encoded form. Fields and files
  // are ignored when a JSON body is set, and with nothing set the request has no body.
  if (body.json_body) {
    r.set_json(*body.json_body);
  } else if (!body.files.empty()) {
    // Once a file is present, the plain fields become multipart parts too, placed ahead of the
    // files and without a file name.
    for (const auto& [name, value] : body.data) r.multipart.push_back(http::MultipartPart{name, value, "", "", ""});
    for (const auto& file : body.files) {
      r.multipart.push_back(http::MultipartPart{file.field, file.content, "", file.filename, file.content_type});
    }
  } else if (!body.data.empty()) {
    std::string form;
    for (const auto& [name, value] : body.data) {
      // Fields model=x and n=1 give "model=x&n=1". Encoding both sides keeps an "&" or "=" inside
      // a value from splitting it.
      if (!form.empty()) form += '&';
      form += http::url_encode(name) + "=" + http::url_encode(value);
    }
    r.body = std::move(form);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  return r;
}

}  // namespace

std::string LocalResponse::header(std::string_view name) const {
  // The first match wins. An absent header and an empty one both give an empty text.
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return "";
}

// Members are initialised in declaration order, so config_, default_headers_ and session_ must be
// declared in that order. The headers are built from config_ because the parameter has been moved
// from by then.
LocalHttpClient::LocalHttpClient(LocalProviderConfig config)
    : config_(std::move(config)), default_headers_(session_headers(config_)), session_(default_headers_) {}

void LocalHttpClient::close() { session_.close(); }

// Avoids doubling a path the user already typed. With suffix "chat/completions", a base ending in
// "/v1" is extended to "/v1/chat/completions", while a base that already ends in that suffix is
// returned as it is.
std::string LocalHttpClient::endpoint(std::string_view default_suffix) const {
  const std::string base = strip_slashes_right(config_.base_url);
  if (!config_.endpoint_path.empty()) {
    const std::string path = "/" + strip_slashes_left(config_.endpoint_path);
    // The comparison includes the leading slash, so a base ending in "/myv1" is not taken to end
    // in "/v1". A configured endpoint path replaces the default suffix.
    return ends_with(base, path) ? base : base + path;
  }
  std::string suffix = strip_slashes_right(strip_slashes_left(default_suffix));
  return ends_with(base, "/" + suffix) ? base : base + "/" + suffix;
}

LocalResponse LocalHttpClient::request(const std::string& method, const std::string& url,
                                       const LocalRequestBody& body, LocalReplyKind kind) {
  http::Response reply;
  try {
    reply = session_.send(build_request(method, url, body, kind, config_.timeout_sec));
  } catch (const http::HttpError& e) {
    if (e.head_status != 0) {
      // The reply's head had arrived: a body beyond its bound is refused;
      // any other failure while reading the body passes unchanged.
      if (e.kind == http::HttpError::Kind::TooLarge) throw LocalProviderError(LOCAL_RESPONSE_INVALID, kTooLarge);
      throw;
    }
    // Tested before the connection failures, so an error of this kind is reported as a time-out
    // whatever its curl code. throw_with_nested keeps the transport error attached for diagnosis.
    if (e.kind == http::HttpError::Kind::Timeout) {
      std::throw_with_nested(LocalProviderError(LOCAL_TIMEOUT, "本地服务响应超时。"));
    }
    if (is_connection_failure(e)) {
      std::throw_with_nested(LocalProviderError(LOCAL_ENDPOINT_UNREACHABLE, "无法连接本地服务，请确认服务和端口已经启动。"));
    }
    std::throw_with_nested(LocalProviderError(LOCAL_ENDPOINT_UNREACHABLE, "本地服务请求失败。"));
  }
  const std::vector<std::string> secrets = config_.secrets();
  if (reply.status >= 300 && reply.status < 400) {
    const std::string detail = plain_user_detail(RawBytes{reply.body}, secrets);
    throw LocalProviderError(LOCAL_ENDPOINT_FORBIDDEN, "本地服务返回了重定向，客户端已拒绝跟随。",
                             LocalErrorInfo{detail, secrets, reply.status});
  }
  if (reply.status >= 200 && reply.status < 300) {
    return LocalResponse{reply.status, std::move(reply.headers), std::move(reply.body)};
  }
  // Statuses outside 200 to 399 end here. The cleaned detail also feeds the classification, so
  // local_error_code sees redacted text of bounded length, and words inside a secret cannot steer
  // the code.
  const std::string detail = plain_user_detail(RawBytes{reply.body}, secrets);
  throw LocalProviderError(local_error_code(reply.status, detail),
                           "本地服务请求失败（HTTP " + std::to_string(reply.status) + "）。",
                           LocalErrorInfo{detail, secrets, reply.status});
}

Json LocalHttpClient::json(const LocalResponse& response) const {
  const std::vector<std::string> secrets = config_.secrets();
  std::string_view text = response.body;
  Json value;
  try {
    // Thrown only to reach the handler below, so that bad UTF-8 and bad JSON give the same error.
    if (!text::is_valid_utf8(text)) throw pyjson::JsonDecodeError("not UTF-8");
    // A UTF-8 byte order mark is dropped before parsing. Only the view moves; response.body stays
    // whole for the error detail.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.remove_prefix(3);
    value = pyjson::loads(text);
  } catch (const std::exception&) {
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, "本地服务没有返回有效 JSON。",
                             LocalErrorInfo{RawBytes{response.body}, secrets, std::nullopt});
  }
  // Valid JSON such as [] or 42 is refused as well, so callers can look up keys without testing
  // the type.
  if (!value.is_object()) {
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, "本地服务 JSON 顶层必须是对象。", LocalErrorInfo{value, secrets, std::nullopt});
  }
  return value;
}

std::string LocalHttpClient::audio(const LocalResponse& response) const {
  // Only emptiness is checked; the audio format is not examined.
  if (response.body.empty()) throw LocalProviderError(LOCAL_RESPONSE_INVALID, "本地语音服务返回了空音频。");
  return response.body;
}

// The order of tests is the rule: wording about languages beats any status, so a 400 saying
// "Unsupported language" is not reported as a capability mismatch. Matching is by substring on
// lower-case text.
std::string local_error_code(long status, std::string_view detail) {
  const std::string lower = text::lower(detail);
  if (contains(lower, "local_language_unsupported") || contains(lower, "unsupported language") ||
      contains(lower, "language unsupported") || contains(lower, "language_not_supported") ||
      (contains(detail, "不支持") && contains(detail, "语言"))) {
    return LOCAL_LANGUAGE_UNSUPPORTED;
  }
  if (status == 401 || status == 403) return LOCAL_AUTH_FAILED;
  // A 404 is settled here whatever else the text says: "model x not found" names a missing model,
  // and any other text suggests a missing route.
  if (status == 404) return contains(lower, "model") ? LOCAL_MODEL_NOT_FOUND : LOCAL_CAPABILITY_MISMATCH;
  // The wording counts under other statuses too, so a 503 with "queue full" is busy. A text with
  // both "busy" and "out of memory" is also busy, as this test comes first.
  if (status == 408 || status == 429 || contains(lower, "busy") || contains(lower, "queue")) return LOCAL_BUSY;
  if (status == 413 || contains(lower, "context length") || contains(lower, "context_length") ||
      contains(lower, "too many tokens")) {
    return LOCAL_CONTEXT_LIMIT;
  }
  if (contains(lower, "out of memory") || contains(lower, "cuda oom") || contains(lower, "insufficient memory")) {
    return LOCAL_OUT_OF_MEMORY;
  }
  // These general statuses come after the wording tests, so a 400 with "context length exceeded"
  // keeps its more precise code. A 500 without a known phrase falls through to the last line.
  if (status == 400 || status == 405 || status == 415 || status == 422) return LOCAL_CAPABILITY_MISMATCH;
  return LOCAL_RESPONSE_INVALID;
}

}  // namespace tvl::providers::local
