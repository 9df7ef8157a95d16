#pragma once
// What recognition relies on of the cloud service: its base URL, the bearer
// header, the status error of a refused request and the decoding of a reply.
#include <string>

#include "asr/deepgram_request.hpp"
#include "platform/errors.hpp"
#include "platform/http.hpp"
#include "platform/pyjson.hpp"

namespace tvl::asr {

// get_config("TVL_AUTH_SERVER") with the built-in cloud base URL as default,
// every trailing "/" removed.
std::string cloud_base_url();

// "Authorization": "Bearer " + token.
std::pair<std::string, std::string> bearer_header(const std::string& token);

// An HTTP status of 400 or above: "404 Client Error: Not Found for url: URL"
// (Server Error from 500 on).
struct HttpStatusError : RuntimeError {
  long status;
  HttpStatusError(long status_, const std::string& what) : RuntimeError(what), status(status_) {}
};
void raise_for_status(const http::Response& response, const std::string& url);

// The reply body decoded as JSON (bytes decoded as UTF-8 with U+FFFD); the
// decoder's error when it is not JSON.
Json reply_json(const http::Response& response);

// A decoded reply rendered as text for a message: JSON text with non-ASCII
// kept and a "credentials" member masked, on one line, cut to `max_chars`
// code points.
std::string reply_text(const Json& reply, std::size_t max_chars);


}  // namespace tvl::asr
