#include "support/stub_server.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/text.hpp"

namespace tvl::test {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `a+b%2Fc` becomes `a b/c`. A % without two hex digits after it is kept, so `100%` stays as it
// is.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded & or = stays inside its name or value. `/p?a=1&b&c=x=y`
// gives (a, 1), (b, empty) and (c, x=y). Order and repeated names are kept; empty items are
// dropped.
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(form_decode(item), "");
      else
        out.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string san(const std::vector<std::string>& dns_names) {
  std::string out = "IP:127.0.0.1";
  for (const auto& n : dns_names) out += ",DNS:" + n;
  return out;
}

// A self-signed certificate for 127.0.0.1, made with OpenSSL.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  explicit SelfSigned(const std::vector<std::string>& dns_names) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    // X.509 versions are encoded from zero: 2 means version 3, which is needed for the extension
    // below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The start lies an hour back, so the certificate is already valid for a clock that runs
    // slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san(dns_names).c_str())) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and the extension set above.
    if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign a test certificate");
  }
  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the text is copied before BIO_free.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

}  // namespace

StubReply make_reply(int status, std::string body, StubHeaders headers, std::string content_type) {
  StubReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.content_type = std::move(content_type);
  return r;
}

StubReply json_reply(int status, const std::string& body) {
  return make_reply(status, body, {}, "application/json");
}

// The first match wins, whatever its ASCII case. A missing header and an empty one both give an
// empty string.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (text::iequals_ascii(h.first, name)) return h.second;
  return "";
}

// Unlike header names, query names must match in case; they are compared after decoding.
std::string RecordedRequest::query_value(const std::string& name) const {
  for (const auto& q : query)
    if (q.first == name) return q.second;
  return "";
}

// Shared by the server's threads and the test's. The request handlers hold a raw pointer to it, so
// it has to stay at one address until stop() has joined the server thread.
struct StubServer::Impl {
  std::unique_ptr<SelfSigned> certificate;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool https = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> recorded;
  std::map<std::pair<std::string, std::string>, StubHandler> routes;
  bool stopping = false;

  // Waits up to d; false when the server is stopping.
  bool pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the predicate's value, so the negation is true when the whole delay passed.
    // A wake-up for a new request only tests the predicate again and does not shorten the delay.
    return !changed.wait_for(lock, d, [this] { return stopping; });
  }

  void handle(const httplib::Request& req, httplib::Response& res, RecordedRequest rec) {
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.query = parse_query(req.target);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    StubHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Recorded before the handler and the delay, so a test can wait for a request whose reply is
      // still held back.
      recorded.push_back(rec);
      auto it = routes.find({req.method, req.path});
      if (it == routes.end() && req.method == "HEAD") it = routes.find({"GET", req.path});
      // The handler is copied so that it runs without the lock: it may call on() or requests()
      // itself, and replacing the route meanwhile does not disturb it.
      if (it != routes.end()) handler = it->second;
    }
    changed.notify_all();
    StubReply reply;
    if (handler) {
      reply = handler(rec);
    } else {
      reply.status = 404;
      reply.body = "not found";
    }
    // A delay cut short by stop() ends in a bare 503 instead of the scripted reply.
    if (!pause(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    std::string content_type = reply.content_type;
    for (const auto& [k, v] : reply.headers) {
      // The content calls below take the type as an argument, so a Content-Type header overrides
      // it here instead of being set a second time.
      if (text::iequals_ascii(k, "Content-Type"))
        content_type = v;
      else
        res.set_header(k, v);
    }
    if (!reply.chunks.empty()) {
      // The provider runs after this function has returned and `reply` is gone, so it shares
      // ownership of the chunks.
      auto chunks = std::make_shared<std::vector<std::string>>(reply.chunks);
      auto gap = reply.chunk_delay;
      res.set_chunked_content_provider(content_type, [this, chunks, gap](std::size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < chunks->size(); ++i) {
          // The gap falls between chunks only: three chunks have two gaps. Returning false on a
          // stop ends the transfer without the closing chunk.
          if (i > 0 && !pause(gap)) return false;
          if (!sink.write((*chunks)[i].data(), (*chunks)[i].size())) return false;
        }
        sink.done();
        return true;
      });
    } else if (reply.announced_length) {
      auto body = std::make_shared<std::string>(reply.body);
      const std::size_t announced = *reply.announced_length;
      res.set_content_provider(announced, content_type,
                               [body, announced](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < body->size()) {
                                   // With 5 body bytes and 8 announced, the call at offset 0
                                   // writes 5 and the one at offset 5 fails. A body longer than
                                   // announced is cut to the announced length.
                                   const std::size_t n = std::min(body->size() - offset, announced - offset);
                                   sink.write(body->data() + offset, n);
                                   return true;
                                 }
                                 return false;  // shorter than announced: close the connection
                               });
    } else {
      res.set_content(reply.body, content_type);
    }
  }
};

StubServer::StubServer() : StubServer(StubServerOptions{}) {}


StubServer::StubServer(const StubServerOptions& options) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->https = options.https;
  if (options.https) {
    impl->certificate = std::make_unique<SelfSigned>(options.dns_names);
    impl->server = std::make_unique<httplib::SSLServer>(impl->certificate->cert, impl->certificate->key);
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  auto& svr = *impl->server;
  svr.set_keep_alive_timeout(2);
  // Replies leave at once (no Nagle wait for the ACK of the header write).
  svr.set_tcp_nodelay(true);
  svr.set_payload_max_length(512u * 1024u * 1024u);

  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.body = req.body;
    impl->handle(req, res, std::move(rec));
  };
  auto with_reader = [impl](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    RecordedRequest rec;
    // For multipart bodies the first callback opens a part and the second appends data to the
    // newest one, since content may come in pieces. Other bodies go to rec.body, so a request
    // fills either `parts` or `body`.
    if (req.is_multipart_form_data()) {
      reader(
          [&rec](const httplib::MultipartFormData& file) {
            rec.parts.push_back(StubPart{file.name, file.filename, file.content_type, ""});
            return true;
          },
          [&rec](const char* data, std::size_t n) {
            if (!rec.parts.empty()) rec.parts.back().content.append(data, n);
            return true;
          });
    } else {
      reader([&rec](const char* data, std::size_t n) {
        rec.body.append(data, n);
        return true;
      });
    }
    impl->handle(req, res, std::move(rec));
  };
  // One pattern for all paths leaves routing to handle, so requests without a route are recorded
  // too. httplib passes HEAD requests to the Get handlers, which is why handle falls back to the
  // GET route.
  const std::string all = ".*";
  svr.Get(all, plain);
  svr.Options(all, plain);
  svr.Post(all, httplib::Server::HandlerWithContentReader(with_reader));
  svr.Put(all, httplib::Server::HandlerWithContentReader(with_reader));
  svr.Patch(all, httplib::Server::HandlerWithContentReader(with_reader));
  svr.Delete(all, httplib::Server::HandlerWithContentReader(with_reader));

  // Binding on the caller's thread makes the port known, and a failure throw, before the
  // constructor returns; the new thread only runs the accept loop.
  impl->port = svr.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("stub server cannot bind to 127.0.0.1");
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // Waits roughly five seconds at most for the accept loop to start, then returns either way.
  for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StubServer::~StubServer() { stop(); }

int StubServer::port() const { return impl_->port; }

std::string StubServer::certificate_pem() const { return impl_->certificate ? impl_->certificate->pem() : ""; }

std::string StubServer::base_url() const {
  return std::string(impl_->https ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string StubServer::url(const std::string& path) const { return base_url() + path; }

void StubServer::on(const std::string& method, const std::string& path, StubReply reply) {
  on(method, path, StubHandler([reply](const RecordedRequest&) { return reply; }));
}

void StubServer::on(const std::string& method, const std::string& path, StubHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> StubServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t StubServer::request_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->recorded.size();
}

// Counts what is recorded since the last clear_requests(), so requests that came before the call
// count too. False means the timeout passed first.
bool StubServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

void StubServer::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->recorded.clear();
}

void StubServer::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping) return;
    // Set under the mutex so that a pause() about to sleep cannot miss the notification. The
    // wake-up has to precede the join, because the server thread waits for its running handlers.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tvl::test
