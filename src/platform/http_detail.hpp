#pragma once
// The pieces the HTTP client's units (http.cpp, http_message.cpp,
// http_callbacks.cpp) share: the state of one transfer and the libcurl
// callbacks that fill it, and the request's URL and headers as sent.
// Internal to those units; nothing else includes it.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tvl::http::detail {

using Clock = std::chrono::steady_clock;

// State of one transfer, seen by the callbacks.
struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  Response* response = nullptr;
  std::size_t received = 0;
  bool checked_length = false;
  bool too_large = false;
  std::size_t limit = 0;  // the bound that was passed
  bool aborted = false;
  long pending_status = 0;  // status line of the head being received
  long head_status = 0;     // status of the last complete final head
  std::string callback_error;  // an exception thrown by on_chunk
  bool response_reported = false;
  std::exception_ptr response_error;  // an exception thrown by on_response
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_dl = 0, last_ul = 0;
};

// libcurl's header, body and progress callbacks; `user` is the Transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
// Hands the response's status and headers to on_response, once; false
// when it threw (the error is kept for the caller).
bool report_response(Transfer* t);
// Opens the socket of a loopback-only transfer, refusing any other peer.
curl_socket_t open_loopback_socket(void*, curlsocktype purpose, curl_sockaddr* address);

// The request's URL with its query appended.
std::string build_url(const Request& r);
// Default headers, then the request's own; a later header replaces an
// earlier one of the same name (keeping the earlier one's position).
Headers merge_headers(const Headers& defaults, const Headers& own);
bool has_header(const Headers& hs, std::string_view name);

}  // namespace tvl::http::detail
