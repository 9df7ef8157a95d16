#pragma once
// A scriptable stand-in HTTP server on 127.0.0.1 for tests.
//
//   tvl::test::StubServer server;
//   server.on("POST", "/v1/chat", make_reply(200, R"({"ok": true})", {{"X-Id", "7"}}, "application/json"));
//   server.on("GET", "/echo", [](const RecordedRequest& r) { return make_reply(200, r.body); });
//   ... request server.url("/v1/chat") ...
//   auto seen = server.requests();
//
// Unknown routes answer 404. Every request is recorded, in arrival order.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvl::test {

using StubHeaders = std::vector<std::pair<std::string, std::string>>;

struct StubPart {  // one part of a multipart/form-data body
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  StubHeaders headers;
  std::string body;              // empty for multipart bodies: see parts
  std::vector<StubPart> parts;   // multipart/form-data parts
  std::string header(const std::string& name) const;  // case-insensitive, "" if absent
  std::string query_value(const std::string& name) const;
};

struct StubReply {
  int status = 200;
  StubHeaders headers;
  std::string body;
  std::string content_type = "text/plain";
  // Waited before the answer is sent.
  std::chrono::milliseconds delay{0};
  // Non-empty: the body is sent chunked in these parts, with `chunk_delay`
  // between them (`body` is then ignored). Textual content types may be sent
  // compressed to a client that accepts it, which holds the parts back until
  // the end; use a binary type to see them arrive one by one.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // Set: "Content-Length" announces this many bytes whatever `body` holds;
  // a shorter body then ends with the connection closed.
  std::optional<std::size_t> announced_length;
};

// A plain reply: status, body, headers, content type.
StubReply make_reply(int status, std::string body = "", StubHeaders headers = {},
                     std::string content_type = "text/plain");
// A reply of content type application/json.
StubReply json_reply(int status, const std::string& body);

using StubHandler = std::function<StubReply(const RecordedRequest&)>;

struct StubServerOptions {
  // Serve HTTPS with a self-signed certificate made at start (for tests that
  // check TLS verification).
  bool https = false;
  // Host names the certificate is also valid for (besides 127.0.0.1).
  std::vector<std::string> dns_names;
};

class StubServer {
 public:
  StubServer();
  explicit StubServer(const StubServerOptions& options);
  ~StubServer();  // stops the server
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int port() const;
  // The PEM text of the HTTPS certificate (self-signed: it is its own CA);
  // empty for plain HTTP.
  std::string certificate_pem() const;
  std::string base_url() const;                 // "http://127.0.0.1:<port>"
  std::string url(const std::string& path) const;  // base_url() + path

  // Scripts a route (exact method and path, query ignored); a later call for
  // the same route replaces the earlier one.
  void on(const std::string& method, const std::string& path, StubReply reply);
  void on(const std::string& method, const std::string& path, StubHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests arrived; false when the time ran out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_requests();
  void stop();  // harmless when called again

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvl::test
