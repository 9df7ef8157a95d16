// The test server itself, driven by an independent client (cpp-httplib's).
#include "support/stub_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>
#include <vector>

using tvl::test::make_reply;
using tvl::test::RecordedRequest;
using tvl::test::StubReply;
using tvl::test::StubServer;
using namespace std::chrono_literals;

namespace {
// Builds a fresh client on every call, so threads can each use their own. The ten-second read
// timeout turns a reply that never comes into a failed test rather than a hang.
httplib::Client client_for(const StubServer& s) {
  httplib::Client c("127.0.0.1", s.port());
  c.set_read_timeout(10, 0);
  return c;
}
}  // namespace

TEST(StubServer, ScriptedRoutesAndDefault404) {
  StubServer s;
  EXPECT_GT(s.port(), 0);
  EXPECT_EQ(s.base_url(), "http://127.0.0.1:" + std::to_string(s.port()));
  s.on("GET", "/a", make_reply(200, "first", {{"X-Tag", "t"}}, "application/octet-stream"));
  s.on("POST", "/a", make_reply(201, "posted"));
  auto c = client_for(s);

  auto r = c.Get("/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "first");
  EXPECT_EQ(r->get_header_value("X-Tag"), "t");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");

  r = c.Post("/a", "x", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);

  r = c.Get("/other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = c.Delete("/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);  // method is part of the route

  s.on("GET", "/a", make_reply(500, "replaced"));
  r = c.Get("/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // The requests were GET /a, POST /a, GET /other, DELETE /a and GET /a again; the two answered
  // with 404 count as well.
  EXPECT_EQ(s.request_count(), 5u);
}

TEST(StubServer, RecordsMethodPathQueryHeadersBody) {
  StubServer s;
  s.on("PUT", "/rec", make_reply(200));
  auto c = client_for(s);
  httplib::Headers h = {{"X-Custom", "value 1"}};
  // The explicit length of 10 carries the body past its zero byte: 4 + 1 + 5. The query holds an
  // escaped space, a three-byte UTF-8 character and the key a twice, so one request tests
  // decoding, order and duplicates.
  auto r = c.Put("/rec?a=1&b=x%20y&c=%E4%BD%A0&a=2", h, std::string("body\0bytes", 10), "application/x-test");
  ASSERT_TRUE(r);
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& q = seen[0];
  EXPECT_EQ(q.method, "PUT");
  EXPECT_EQ(q.path, "/rec");
  EXPECT_EQ(q.target, "/rec?a=1&b=x%20y&c=%E4%BD%A0&a=2");
  ASSERT_EQ(q.query.size(), 4u);
  EXPECT_EQ(q.query[1], (std::pair<std::string, std::string>{"b", "x y"}));
  EXPECT_EQ(q.query[2].second, "你");
  EXPECT_EQ(q.query[3], (std::pair<std::string, std::string>{"a", "2"}));
  // Of the two values for a, 1 and 2, the lookup gives the first.
  EXPECT_EQ(q.query_value("a"), "1");
  EXPECT_EQ(q.header("x-custom"), "value 1");
  EXPECT_EQ(q.header("Content-Type"), "application/x-test");
  EXPECT_EQ(q.body, std::string("body\0bytes", 10));
  s.clear_requests();
  EXPECT_EQ(s.request_count(), 0u);
}

TEST(StubServer, MultipartPartsInOrder) {
  StubServer s;
  s.on("POST", "/up", make_reply(200));
  auto c = client_for(s);
  // Each item is name, content, file name, content type. The names run against alphabetical order,
  // so parts stored sorted by name would fail the checks below.
  httplib::MultipartFormDataItems items = {
      {"zeta", "text value", "", ""},
      {"file", std::string("\x01\x02\x03", 3), "a.wav", "audio/wav"},
  };
  ASSERT_TRUE(c.Post("/up", items));
  auto q = s.requests().at(0);
  ASSERT_EQ(q.parts.size(), 2u);
  EXPECT_EQ(q.parts[0].name, "zeta");
  EXPECT_EQ(q.parts[0].content, "text value");
  EXPECT_EQ(q.parts[1].name, "file");
  EXPECT_EQ(q.parts[1].filename, "a.wav");
  EXPECT_EQ(q.parts[1].content_type, "audio/wav");
  EXPECT_EQ(q.parts[1].content, std::string("\x01\x02\x03", 3));
}

TEST(StubServer, CallbackDelayAndWaitForRequests) {
  StubServer s;
  s.on("POST", "/echo", [](const RecordedRequest& r) { return make_reply(200, "got " + r.body); });
  StubReply slow = make_reply(200, "slow");
  slow.delay = 300ms;
  s.on("GET", "/slow", slow);

  std::thread t([&] {
    auto c = client_for(s);
    auto start = std::chrono::steady_clock::now();
    auto r = c.Get("/slow");
    EXPECT_TRUE(r && r->body == "slow");
    // The bound lies 20 ms under the scripted 300 ms, which leaves room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
  });
  // The request is recorded on arrival, before the delayed answer.
  EXPECT_TRUE(s.wait_for_requests(1, 5s));
  t.join();
  // Only the /slow request has arrived so far, so a wait for a second one must run out. The POST
  // below would satisfy it, hence the order.
  EXPECT_FALSE(s.wait_for_requests(2, 50ms));

  auto c = client_for(s);
  auto r = c.Post("/echo", "ping", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got ping");
}

TEST(StubServer, ChunkedReply) {
  StubServer s;
  StubReply chunked;
  chunked.chunks = {"one,", "two,", "three"};
  chunked.chunk_delay = 10ms;
  chunked.content_type = "application/octet-stream";
  s.on("GET", "/c", chunked);
  auto c = client_for(s);
  auto r = c.Get("/c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "one,two,three");
  EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
}

TEST(StubServer, RecordsConcurrentRequests) {
  StubServer s;
  s.on("GET", "/n", make_reply(200, "ok"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto c = client_for(s);
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.Get("/n"));
    });
  }
  // All threads must be done before the count is read: 8 threads with 10 requests each make 80.
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.request_count(), 80u);
}

TEST(StubServer, StopsPromptlyEvenWithAPendingDelay) {
  auto s = std::make_unique<StubServer>();
  StubReply forever = make_reply(200, "never");
  forever.delay = 60s;
  s->on("GET", "/hang", forever);
  // Takes the port by value, so the thread never touches the server object that is being stopped
  // meanwhile. The result of the request is ignored, as stopping may cut it off.
  std::thread t([port = s->port()] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    c.Get("/hang");
  });
  // Makes sure the request has reached the server, so that the stop below meets a pending reply
  // and not an idle server.
  ASSERT_TRUE(s->wait_for_requests(1, 5s));
  auto start = std::chrono::steady_clock::now();
  s->stop();
  s->stop();
  // Far below the 60 s delay, so a stop that waited the delay out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  t.join();
  s.reset();
}

TEST(StubServer, Https) {
  StubServer s(tvl::test::StubServerOptions{true});
  EXPECT_EQ(s.base_url().rfind("https://127.0.0.1:", 0), 0u);
  s.on("GET", "/x", make_reply(200, "tls"));
  httplib::SSLClient c("127.0.0.1", s.port());
  // The certificate is self-signed, so a verifying client would refuse the connection before any
  // reply.
  c.enable_server_certificate_verification(false);
  auto r = c.Get("/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "tls");
}
