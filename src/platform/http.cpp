// HTTP client over libcurl: one easy handle per request, driven through a
// multi handle so that the read time-out (the longest silence) can be
// measured exactly; a Client shares its connections, DNS and TLS sessions
// between requests through a share handle.
#include "platform/http.hpp"

#include <curl/curl.h>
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

#include "platform/http_detail.hpp"
#include "platform/text.hpp"

namespace tvl::http {

using namespace detail;

namespace {

// Turns one Request into a Response or an exception. perform sets up a fresh easy handle, the
// callbacks fill a Transfer and the Response while drive_transfer loops, and raise_failure then
// turns what they recorded into an exception before the status and final URL are read. The
// handle's options point into the TransferResources, the Transfer and the Request, so these must
// stay in place until the loop ends. Headers are merged first, completed by set_body_and_method,
// and only then turned into curl's list. The free send passes no share; a Client passes its
// current one, made on demand and dropped by close.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
    // libcurl calls these two around its use of the shared data; they find the mutexes through the
    // user pointer set below.
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl refuses to free a share that an easy handle still uses, so a Share must outlive the
  // handles attached to it.
  ~Share() { curl_share_cleanup(handle_); }
  // The share handle holds `this` as its user pointer, so the object must stay at one address.
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return handle_; }

 private:
  // The access mode is ignored: a request for shared access takes the mutex exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data d) {
    auto i = static_cast<std::size_t>(d);
    // A lock kind beyond the array falls back to slot 0 instead of indexing past the end. Lock and
    // unlock both go through here, so they agree on the mutex.
    return i < kSlots ? i : 0;
  }
  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* handle_ = nullptr;
  std::mutex mutexes_[kSlots];
};

// "%g" drops trailing zeros: 10.0 gives "10" and 2.5 gives "2.5".
std::string format_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

[[noreturn]] void fail_setup(const char* what) { throw HttpError(HttpError::Kind::Other, what); }

// The do/while makes the macro one statement, so it can follow an unbraced if. The option's name
// goes into the message, as in "cannot set CURLOPT_URL".
#define TVL_SETOPT(easy, opt, value)                                  \
  do {                                                                \
    if (curl_easy_setopt((easy), (opt), (value)) != CURLE_OK) fail_setup("cannot set " #opt); \
  } while (0)

// What the transfer's options point at, kept alive until it ends.
struct TransferResources {
  std::string url;
  // Starts empty so that raise_failure can tell from the first byte whether libcurl wrote a
  // message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistFree> connect_to;
  std::unique_ptr<curl_mime, MimeFree> mime;
  std::unique_ptr<curl_slist, SlistFree> header_list;
};

// Appends one line to a curl list held by `list`.
void append_line(std::unique_ptr<curl_slist, SlistFree>& list, const std::string& line, const char* what) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  // On failure the old list is untouched and `list` still owns it, so the throw frees it.
  if (!next) fail_setup(what);
  // For a non-empty list curl returns the same head again. Resetting without this release would
  // free the very nodes that `next` points to.
  list.release();
  list.reset(next);
}

// Address, protocols, TLS, redirects, proxies and the loopback guard.
void set_connection_options(CURL* easy, const Request& request, Share* share, TransferResources& res) {
  res.url = build_url(request);
  TVL_SETOPT(easy, CURLOPT_URL, res.url.c_str());
  TVL_SETOPT(easy, CURLOPT_ERRORBUFFER, res.errbuf);
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with several
  // threads.
  TVL_SETOPT(easy, CURLOPT_NOSIGNAL, 1L);
  TVL_SETOPT(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  TVL_SETOPT(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  TVL_SETOPT(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  TVL_SETOPT(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.decode_content) TVL_SETOPT(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (!request.ca_file.empty()) TVL_SETOPT(easy, CURLOPT_CAINFO, request.ca_file.c_str());
  for (const auto& entry : request.connect_to) append_line(res.connect_to, entry, "cannot build connection overrides");
  if (res.connect_to) TVL_SETOPT(easy, CURLOPT_CONNECT_TO, res.connect_to.get());
  // Without this, on_header would also get a proxy's reply to CONNECT and could record its status
  // as head_status before the server has answered.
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
  // From here the handle uses the share, so the caller must keep the share alive until perform has
  // returned.
  if (share) TVL_SETOPT(easy, CURLOPT_SHARE, share->get());
}

// The connect and total time-outs (the read time-out is watched by
// drive_transfer) and the callbacks that see the transfer's state.
void set_timeouts_and_callbacks(CURL* easy, const Timeout& to, Transfer& t) {
  // Rounding up keeps a tiny limit from becoming 0, which libcurl reads as "use the default":
  // 0.0004 s is 0.4 ms and becomes 1 ms. A value of zero or less leaves libcurl's own connect
  // limit in force.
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
  // Progress reports are off by default; on_progress needs them to count sent bytes as activity.
  TVL_SETOPT(easy, CURLOPT_NOPROGRESS, 0L);
}

// A multipart form: file parts must be readable now.
void set_multipart_body(CURL* easy, const Request& request, TransferResources& res) {
  res.mime.reset(curl_mime_init(easy));
  for (const auto& part : request.multipart) {
    curl_mimepart* p = curl_mime_addpart(res.mime.get());
    curl_mime_name(p, part.name.c_str());
    if (!part.file_path.empty()) {
      // An unreadable file stops the request before anything is sent, with a std::system_error
      // rather than an HttpError.
      if (::access(part.file_path.c_str(), R_OK) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + part.file_path);
      curl_mime_filedata(p, part.file_path.c_str());
    } else {
      curl_mime_data(p, part.data.data(), part.data.size());
    }
    // Must come after curl_mime_filedata, which sets the file's base name as the part's file name;
    // this replaces it.
    if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
    if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
  }
  TVL_SETOPT(easy, CURLOPT_MIMEPOST, res.mime.get());
}

// The method and body; adds to `headers` what curl must not add by itself.
void set_body_and_method(CURL* easy, const Request& request, Headers& headers, TransferResources& res) {
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  // Multipart parts win over `body` when a request has both.
  if (!request.multipart.empty()) {
    set_multipart_body(easy, request, res);
    // The form already implies POST; this changes only the verb on the request line, as for a PUT.
    if (method != "POST") TVL_SETOPT(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body || method == "POST") {
    // Static, so that the reference below stays valid after this function returns. A POST without
    // a body is sent with an empty one.
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    // An explicit size lets the body contain NUL bytes. libcurl does not copy POSTFIELDS, so the
    // request's body must stay unchanged until the transfer ends.
    TVL_SETOPT(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    TVL_SETOPT(easy, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") TVL_SETOPT(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    // No implicit form content type: the body goes out as it is.
    if (!has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "");
  } else if (method == "HEAD") {
    // Tells libcurl that no body follows; changing only the verb would leave it waiting for one.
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
    // An empty Expect becomes "Expect:", an empty X-Tag becomes "X-Tag;", and X-Tag with value 1
    // becomes "X-Tag: 1".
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
    // Declared after `multi`, so it is destroyed first: the easy handle leaves the multi handle
    // before that is cleaned up, also when the loop throws.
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
      // The transfer's result comes only through this queue; curl_multi_perform reports just the
      // state of the multi handle.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) outcome.result = msg->data.result;
      }
      return outcome;
    }
    if (watch_silence) {
      auto now = Clock::now();
      if (!connected) {
        curl_off_t pre = 0;
        // This time stays 0 until connecting and any TLS handshake are done.
        if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
          connected = true;
          // Restarts the silence clock. Otherwise, with a read limit of 10 s, a connection that
          // took 8 s would leave the server only 2 s for its first byte.
          t.last_activity = now;
        }
      } else if (now - t.last_activity > read_limit) {
        // `result` is still CURLE_OK here, so raise_failure has to look at this flag.
        outcome.silent_too_long = true;
        return outcome;
      }
    }
    int wait_ms = 50;
    if (watch_silence && connected) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.last_activity + read_limit - Clock::now());
      // The cast drops fractions, so 1 is added to wake after the limit and not just before it:
      // 12.7 ms left waits 13 ms. An overdue limit waits 1 ms, and 8 s left waits 50 ms.
      wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 50));
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) throw HttpError(HttpError::Kind::Other, curl_multi_strerror(mc));
  }
}

HttpError::Kind kind_of(CURLcode result) {
  switch (result) {
    // A connect time-out arrives with this code as well, so its kind is Timeout and not Connect.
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
  // A callback that stops the transfer makes libcurl report a mere write error. The recorded
  // causes are therefore tested before `result`, which would give kind Other.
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
    // The buffer's text is more specific than the generic one for the code, but libcurl does not
    // fill it for every failure.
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
  // Must run before set_headers, as it may add Content-Type and Expect entries to `headers`.
  set_body_and_method(easy, request, headers, res);
  set_headers(easy, headers, res);

  const TransferOutcome outcome = drive_transfer(easy, request.timeout, t);
  raise_failure(t, outcome, request.timeout, res.errbuf);

  // Covers a response without a body, for which on_body never ran; it does nothing if on_response
  // was already called.
  if (!report_response(&t)) std::rethrow_exception(t.response_error);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  char* effective = nullptr;
  // The string belongs to the easy handle, so it is copied before the handle is freed.
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    response.effective_url = effective;
  return response;
}

}  // namespace

Response send(const Request& request) { return perform(request, {}, nullptr); }

// The mutex guards only `share`. The defaults are set in the constructor and only read afterwards,
// so send uses them without locking.
struct Client::Impl {
  Headers defaults;
  std::mutex mutex;
  std::shared_ptr<Share> share;
  std::atomic<bool> closed{false};

  // Returns a counted reference, so a request keeps its Share even if close drops the client's own
  // meanwhile.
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
  // The local `share` outlives the easy handle, which perform frees before it returns.
  return perform(request, impl_->defaults, share.get());
}

void Client::close() {
  // Declared outside the locked block, so that if this is the last reference, the Share is torn
  // down after the mutex is released.
  std::shared_ptr<Share> old;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    old = std::move(impl_->share);  // released once running requests end
  }
  // Stays true even if a later send creates a new share.
  impl_->closed = true;
}

bool Client::closed() const { return impl_->closed.load(); }

}  // namespace tvl::http
