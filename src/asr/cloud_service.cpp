/*
 * Helpers around a request to the cloud service: the base URL and authorization header go in, and
 * the response is checked, decoded or rendered for a message. The steps are independent; decoding
 * does not look at the status, so a caller that wants refusals raised must call the status check
 * first.
 */
#include "asr/cloud_service.hpp"

#include "providers/cloud_manager.hpp"
#include "platform/text.hpp"
#include "runtime/run_secrets.hpp"

namespace tvl::asr {

// A value made only of slashes ends up empty, which is why the loop tests for empty before reading
// the last character.
std::string cloud_base_url() {
  std::string base = providers::cloud_manager().get_config_string("TVL_AUTH_SERVER", providers::CloudManager::base_url());
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::pair<std::string, std::string> bearer_header(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}

namespace {

const char* reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted status keeps its number and class in the error, with an empty phrase between
    // them.
    default: return "";
  }
}

}  // namespace

void raise_for_status(const http::Response& response, const std::string& url) {
  // Redirects and other codes below 400 pass as success.
  if (response.status < 400) return;
  const char* kind = response.status < 500 ? " Client Error: " : " Server Error: ";
  throw HttpStatusError(response.status,
                        std::to_string(response.status) + kind + reason_phrase(response.status) + " for url: " + url);
}

Json reply_json(const http::Response& response) { return pyjson::loads(text::sanitize_utf8(response.body)); }

std::string reply_text(const Json& reply, std::size_t max_chars) {
  // Masking works on a copy, so the caller's reply keeps its credentials.
  Json shown = reply;
  if (shown.is_object() && shown.contains("credentials")) shown["credentials"] = "***";
  // A string reply is shown as it is, without JSON quotes or escapes.
  const std::string text = shown.is_string() ? shown.get<std::string>() : pyjson::dumps(shown);
  return text::one_line(runtime::cut_redacted(text, max_chars));
}

}  // namespace tvl::asr
