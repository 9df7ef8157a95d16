// HTTP client over libcurl: one easy handle per request, driven through a
// multi handle so that the read time-out (the longest silence) can be
// measured exactly; a Client shares its connections, DNS and TLS sessions
// between requests through a share handle.
#include "platform/http.hpp"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/text.hpp"

namespace tvl::http {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Percent-encodes every byte but the unreserved ones; space_as_plus writes
// a space as "+" instead of "%20".
std::string percent_encode(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Query strings are encoded as an HTML form would (space as "+"), like
// Python's urlencode.
std::string form_encode(std::string_view text) { return percent_encode(text, true); }

std::string build_url(const Request& r) {
  if (r.query.empty()) return r.url;
  std::string url = r.url;
  std::string fragment;
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  std::string q;
  for (const auto& [k, v] : r.query) {
    if (!q.empty()) q += '&';
    q += form_encode(k) + "=" + form_encode(v);
  }
  auto qpos = url.find('?');
  if (qpos == std::string::npos)
    url += "?" + q;
  else if (qpos + 1 == url.size())
    url += q;
  else
    url += "&" + q;
  return url + fragment;
}

// Default headers, then the request's own; a later header replaces an
// earlier one of the same name (keeping the earlier one's position).
Headers merge_headers(const Headers& defaults, const Headers& own) {
  Headers out;
  auto put = [&out](const std::pair<std::string, std::string>& h) {
    for (auto& e : out) {
      if (text::iequals_ascii(e.first, h.first)) {
        e.second = h.second;
        return;
      }
    }
    out.push_back(h);
  };
  for (const auto& h : defaults) put(h);
  for (const auto& h : own) put(h);
  return out;
}

bool has_header(const Headers& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const auto& h) { return text::iequals_ascii(h.first, name); });
}

struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Connections, DNS and TLS sessions shared by a Client's requests.
class Share {
 public:
  Share() {
    handle_ = curl_share_init();
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data d) {
    auto i = static_cast<std::size_t>(d);
    return i < kSlots ? i : 0;
  }
  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* handle_ = nullptr;
  std::mutex mutexes_[kSlots];
};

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
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        t->pending_status = t->pending_status * 10 + (line[i] - '0');
    }
    return n;
  }
  std::string_view stripped = trim(line);
  if (stripped.empty()) {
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
  if (colon == std::string_view::npos) return n;
  t->response->headers.emplace_back(std::string(trim(stripped.substr(0, colon))),
                                    std::string(trim(stripped.substr(colon + 1))));
  return n;
}

// Hands the response's status and headers to on_response, once; false
// when it threw (the error is kept for the caller).
bool report_response(Transfer* t) {
  if (t->response_reported || !t->request->on_response) return true;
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
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = Clock::now();
  }
  return 0;
}

bool loopback_peer(const curl_sockaddr* address) {
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    const unsigned char* b = in6->sin6_addr.s6_addr;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return std::equal(kMapped, kMapped + 12, b) && b[12] == 127;
  }
  return false;
}

// Opens the socket of a loopback-only transfer, refusing any other peer.
curl_socket_t open_loopback_socket(void*, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN || !loopback_peer(address)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string format_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

[[noreturn]] void fail_setup(const char* what) { throw HttpError(HttpError::Kind::Other, what); }

#define TVL_SETOPT(easy, opt, value)                                  \
  do {                                                                \
    if (curl_easy_setopt((easy), (opt), (value)) != CURLE_OK) fail_setup("cannot set " #opt); \
  } while (0)

// What the transfer's options point at, kept alive until it ends.
struct TransferResources {
  std::string url;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistFree> connect_to;
  std::unique_ptr<curl_mime, MimeFree> mime;
  std::unique_ptr<curl_slist, SlistFree> header_list;
};

// Appends one line to a curl list held by `list`.
void append_line(std::unique_ptr<curl_slist, SlistFree>& list, const std::string& line, const char* what) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) fail_setup(what);
  list.release();
  list.reset(next);
}

// Address, protocols, TLS, redirects, proxies and the loopback guard.
void set_connection_options(CURL* easy, const Request& request, Share* share, TransferResources& res) {
  res.url = build_url(request);
  TVL_SETOPT(easy, CURLOPT_URL, res.url.c_str());
  TVL_SETOPT(easy, CURLOPT_ERRORBUFFER, res.errbuf);
  TVL_SETOPT(easy, CURLOPT_NOSIGNAL, 1L);
  TVL_SETOPT(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  TVL_SETOPT(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  TVL_SETOPT(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  TVL_SETOPT(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.decode_content) TVL_SETOPT(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (!request.ca_file.empty()) TVL_SETOPT(easy, CURLOPT_CAINFO, request.ca_file.c_str());
  for (const auto& entry : request.connect_to) append_line(res.connect_to, entry, "cannot build connection overrides");
  if (res.connect_to) TVL_SETOPT(easy, CURLOPT_CONNECT_TO, res.connect_to.get());
  TVL_SETOPT(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  TVL_SETOPT(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  TVL_SETOPT(easy, CURLOPT_MAXREDIRS, 30L);
  if (!request.use_env_proxy) {
    TVL_SETOPT(easy, CURLOPT_PROXY, "");
    TVL_SETOPT(easy, CURLOPT_NOPROXY, "*");
  }
  if (request.loopback_only) {
    TVL_SETOPT(easy, CURLOPT_OPENSOCKETFUNCTION, &open_loopback_socket);
    TVL_SETOPT(easy, CURLOPT_OPENSOCKETDATA, nullptr);
    TVL_SETOPT(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  }
  if (share) TVL_SETOPT(easy, CURLOPT_SHARE, share->get());
}

// The connect and total time-outs (the read time-out is watched by
// drive_transfer) and the callbacks that see the transfer's state.
void set_timeouts_and_callbacks(CURL* easy, const Timeout& to, Transfer& t) {
  if (to.connect_s > 0)
    TVL_SETOPT(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(1.0, std::ceil(to.connect_s * 1000.0))));
  if (to.total_s && *to.total_s > 0)
    TVL_SETOPT(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1.0, std::ceil(*to.total_s * 1000.0))));
  TVL_SETOPT(easy, CURLOPT_HEADERFUNCTION, &on_header);
  TVL_SETOPT(easy, CURLOPT_HEADERDATA, &t);
  TVL_SETOPT(easy, CURLOPT_WRITEFUNCTION, &on_body);
  TVL_SETOPT(easy, CURLOPT_WRITEDATA, &t);
  TVL_SETOPT(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  TVL_SETOPT(easy, CURLOPT_XFERINFODATA, &t);
  TVL_SETOPT(easy, CURLOPT_NOPROGRESS, 0L);
}

// A multipart form: file parts must be readable now.
void set_multipart_body(CURL* easy, const Request& request, TransferResources& res) {
  res.mime.reset(curl_mime_init(easy));
  for (const auto& part : request.multipart) {
    curl_mimepart* p = curl_mime_addpart(res.mime.get());
    curl_mime_name(p, part.name.c_str());
    if (!part.file_path.empty()) {
      if (::access(part.file_path.c_str(), R_OK) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + part.file_path);
      curl_mime_filedata(p, part.file_path.c_str());
    } else {
      curl_mime_data(p, part.data.data(), part.data.size());
    }
    if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
    if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
  }
  TVL_SETOPT(easy, CURLOPT_MIMEPOST, res.mime.get());
}

// The method and body; adds to `headers` what curl must not add by itself.
void set_body_and_method(CURL* easy, const Request& request, Headers& headers, TransferResources& res) {
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  if (!request.multipart.empty()) {
    set_multipart_body(easy, request, res);
    if (method != "POST") TVL_SETOPT(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body || method == "POST") {
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    TVL_SETOPT(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    TVL_SETOPT(easy, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") TVL_SETOPT(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    // No implicit form content type: the body goes out as it is.
    if (!has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "");
  } else if (method == "HEAD") {
    TVL_SETOPT(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    TVL_SETOPT(easy, CURLOPT_HTTPGET, 1L);
  } else {
    TVL_SETOPT(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Bodies go out at once, without waiting for "100 Continue".
  if (!has_header(headers, "Expect")) headers.emplace_back("Expect", "");
}

void set_headers(CURL* easy, const Headers& headers, TransferResources& res) {
  for (const auto& [name, value] : headers) {
    // "Name:" removes a header curl would add; "Name;" sends it empty.
    const bool removable = text::iequals_ascii(name, "Expect") || text::iequals_ascii(name, "Content-Type");
    append_line(res.header_list, name + (value.empty() ? (removable ? ":" : ";") : ": " + value),
                "cannot build headers");
  }
  if (res.header_list) TVL_SETOPT(easy, CURLOPT_HTTPHEADER, res.header_list.get());
}

struct TransferOutcome {
  CURLcode result = CURLE_OK;
  bool silent_too_long = false;
};

// Drives the transfer to its end, watching for silence longer than the read
// time-out once the connection (and TLS) stands; before that the connect
// time-out applies.
TransferOutcome drive_transfer(CURL* easy, const Timeout& to, Transfer& t) {
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi) fail_setup("cannot create a transfer");
  curl_multi_add_handle(multi.get(), easy);
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), easy};

  const bool watch_silence = to.read_s > 0;
  const auto read_limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(to.read_s));
  bool connected = false;
  TransferOutcome outcome;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) throw HttpError(HttpError::Kind::Other, curl_multi_strerror(mc));
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) outcome.result = msg->data.result;
      }
      return outcome;
    }
    if (watch_silence) {
      auto now = Clock::now();
      if (!connected) {
        curl_off_t pre = 0;
        if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
          connected = true;
          t.last_activity = now;
        }
      } else if (now - t.last_activity > read_limit) {
        outcome.silent_too_long = true;
        return outcome;
      }
    }
    int wait_ms = 50;
    if (watch_silence && connected) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.last_activity + read_limit - Clock::now());
      wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 50));
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) throw HttpError(HttpError::Kind::Other, curl_multi_strerror(mc));
  }
}

HttpError::Kind kind_of(CURLcode result) {
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::Connect;
    case CURLE_PARTIAL_FILE:
      return HttpError::Kind::Incomplete;
    default:
      return HttpError::Kind::Other;
  }
}

// Raises the transfer's failure, if it had one, the callbacks' own first.
void raise_failure(const Transfer& t, const TransferOutcome& outcome, const Timeout& to, const char* errbuf) {
  if (t.response_error) std::rethrow_exception(t.response_error);
  if (outcome.silent_too_long) {
    throw HttpError(HttpError::Kind::Timeout, "Read timed out. (read timeout=" + format_seconds(to.read_s) + ")",
                    t.head_status);
  }
  if (t.too_large) {
    throw HttpError(HttpError::Kind::TooLarge, "response body larger than " + std::to_string(t.limit) + " bytes",
                    t.head_status);
  }
  if (t.aborted) {
    throw HttpError(HttpError::Kind::Aborted,
                    t.callback_error.empty() ? "transfer aborted by the body consumer" : t.callback_error,
                    t.head_status);
  }
  if (outcome.result != CURLE_OK) {
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(outcome.result));
    throw HttpError(kind_of(outcome.result), message, t.head_status, static_cast<int>(outcome.result));
  }
}

Response perform(const Request& request, const Headers& default_headers, Share* share) {
  global_init();
  std::unique_ptr<CURL, EasyFree> easy_holder(curl_easy_init());
  if (!easy_holder) fail_setup("cannot create a transfer");
  CURL* easy = easy_holder.get();

  Response response;
  Transfer t;
  t.request = &request;
  t.easy = easy;
  t.response = &response;

  TransferResources res;
  set_connection_options(easy, request, share, res);
  set_timeouts_and_callbacks(easy, request.timeout, t);
  Headers headers = merge_headers(default_headers, request.headers);
  set_body_and_method(easy, request, headers, res);
  set_headers(easy, headers, res);

  const TransferOutcome outcome = drive_transfer(easy, request.timeout, t);
  raise_failure(t, outcome, request.timeout, res.errbuf);

  if (!report_response(&t)) std::rethrow_exception(t.response_error);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    response.effective_url = effective;
  return response;
}

}  // namespace

void Request::set_json(const Json& value) {
  pyjson::DumpOptions options;
  options.ensure_ascii = true;
  body = pyjson::dumps(value, options);
  if (!has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
}

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (text::iequals_ascii(h.first, name)) return h.second;
  return "";
}

Json Response::json() const { return pyjson::loads(body); }

Response send(const Request& request) { return perform(request, {}, nullptr); }

struct Client::Impl {
  Headers defaults;
  std::mutex mutex;
  std::shared_ptr<Share> share;
  std::atomic<bool> closed{false};

  std::shared_ptr<Share> current_share() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!share) share = std::make_shared<Share>();
    return share;
  }
};

Client::Client(Headers default_headers) : impl_(new Impl) {
  global_init();
  impl_->defaults = std::move(default_headers);
}

Client::~Client() { delete impl_; }

Response Client::send(Request request) {
  // A closed client still works, on fresh connections (as a closed Python
  // session does).
  std::shared_ptr<Share> share = impl_->current_share();
  return perform(request, impl_->defaults, share.get());
}

void Client::close() {
  std::shared_ptr<Share> old;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    old = std::move(impl_->share);  // released once running requests end
  }
  impl_->closed = true;
}

bool Client::closed() const { return impl_->closed.load(); }

std::string url_encode(std::string_view text) { return percent_encode(text, false); }

}  // namespace tvl::http
