// The libcurl callbacks of one transfer: the response's status line and
// headers, its body kept or streamed within its bound, activity for the
// read time-out, and the loopback-only socket guard.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

#include "platform/http.hpp"
#include "platform/http_detail.hpp"

namespace tvl::http {
namespace {

// Records in the Transfer and the Response what libcurl reports while drive_transfer runs. Each
// status line restarts the header list, so on_response, called from the first on_body, sees the
// headers of the latest head. on_body stops a transfer by returning 0 instead of the byte count.
// Exceptions from on_response and on_chunk are caught, since they must not unwind through
// libcurl's C code, and raise_failure reports them after the loop.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool loopback_peer(const curl_sockaddr* address) {
  // The length is checked before the cast, so a truncated address is not read as a full one.
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    const unsigned char* b = in6->sin6_addr.s6_addr;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // An IPv4-mapped address holds its IPv4 part in bytes 12 to 15, so this is the same test on
    // the first octet.
    return std::equal(kMapped, kMapped + 12, b) && b[12] == 127;
  }
  return false;
}

}  // namespace

namespace detail {

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->last_activity = Clock::now();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after 100 Continue or a followed redirect).
    t->response->headers.clear();
    t->pending_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // "HTTP/1.1 404 Not Found" builds 4, 40, 404 and stops at the space.
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        t->pending_status = t->pending_status * 10 + (line[i] - '0');
    }
    return n;
  }
  std::string_view stripped = trim(line);
  if (stripped.empty()) {
    // Interim heads such as 100 Continue are left out, so a failure after one still reports no
    // status.
    if (t->pending_status >= 200) t->head_status = t->pending_status;  // the head is complete
    return n;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->response->headers.empty()) {
    auto& last = t->response->headers.back().second;  // folded continuation
    last += " ";
    last += stripped;
    return n;
  }
  auto colon = stripped.find(':');
  // A line without a colon is dropped, but its full size is returned, as any other count would
  // abort the transfer.
  if (colon == std::string_view::npos) return n;
  // Only the first colon splits, so a URL in the value stays whole.
  t->response->headers.emplace_back(std::string(trim(stripped.substr(0, colon))),
                                    std::string(trim(stripped.substr(colon + 1))));
  return n;
}

bool report_response(Transfer* t) {
  if (t->response_reported || !t->request->on_response) return true;
  // Set before the call, so a throwing on_response is not called again.
  t->response_reported = true;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  try {
    t->request->on_response(status, t->response->headers);
  } catch (...) {
    t->response_error = std::current_exception();
    return false;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->last_activity = Clock::now();
  if (!report_response(t)) return 0;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status < 300;
  const auto& max = (!success && t->request->max_error_body_bytes) ? t->request->max_error_body_bytes
                                                                    : t->request->max_body_bytes;
  // Checked once, on the first chunk: an announced 5000 bytes against a bound of 1000 fails before
  // anything is kept or streamed.
  if (max && !t->checked_length) {
    t->checked_length = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
        static_cast<std::uint64_t>(length) > *max) {
      t->too_large = true;
      t->limit = *max;
      return 0;
    }
  }
  // Catches bodies with no announced length or that grow when decoded. With a bound of 1000 and
  // 900 received, 100 more pass and 101 do not.
  if (max && t->received + n > *max) {
    t->too_large = true;
    t->limit = *max;
    return 0;
  }
  t->received += n;
  // Only a successful body is streamed; an error body is kept for the caller.
  const bool streamed = t->request->stream_status ? t->request->stream_status(status) : success;
  if (t->request->on_chunk && streamed) {
    try {
      if (!t->request->on_chunk(std::string_view(data, n))) {
        t->aborted = true;
        return 0;
      }
    } catch (const std::exception& e) {
      // Only the text survives, to become the message of an Aborted error; an exception from
      // on_response is rethrown itself.
      t->callback_error = e.what();
      t->aborted = true;
      return 0;
    } catch (...) {
      t->callback_error = "unknown error in body consumer";
      t->aborted = true;
      return 0;
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl also calls this when nothing moves, so only a changed counter counts as activity. This
  // is how a long upload avoids the read time-out.
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = Clock::now();
  }
  return 0;
}

curl_socket_t open_loopback_socket(void*, curlsocktype purpose, curl_sockaddr* address) {
  // libcurl treats a bad socket as a failed connection attempt, so nothing is sent to that
  // address.
  if (purpose != CURLSOCKTYPE_IPCXN || !loopback_peer(address)) return CURL_SOCKET_BAD;
  // SOCK_CLOEXEC keeps programs started by this process from inheriting the socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace detail

}  // namespace tvl::http
