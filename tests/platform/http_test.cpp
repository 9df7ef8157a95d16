/*
 * Drives the HTTP client through real sockets against local stub servers and checks both ends of
 * an exchange. A typical test scripts a reply for a method and path, builds a request with get(),
 * sends it, then asserts on the response and on what the server recorded as received. Failures are
 * told apart by the kind carried in HttpError, while an HTTP status such as 404 or 500 comes back
 * as a normal response. The proxy test changes process-wide environment variables, so it has to
 * undo that before it can return.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/stub_server.hpp"

namespace http = tvl::http;
using tvl::test::RecordedRequest;
using tvl::test::StubReply;
using tvl::test::StubServer;
using tvl::test::make_reply;
using namespace std::chrono_literals;

namespace {

// Leaves the method at its default, so tests that send a body set it themselves. The ten-second
// limits are far above what a local server needs; tests about time-outs replace them.
http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  r.timeout = http::Timeout::both(10);
  return r;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A local port nobody listens on.
int closed_port() {
  // Starting a server yields a port number that was free a moment ago, and stopping it gives the
  // port back. Nothing reserves the number afterwards, so use it at once.
  StubServer s;
  int p = s.port();
  s.stop();
  return p;
}

}  // namespace

TEST(Http, StatusHeadersInOrderAndBody) {
  StubServer s;
  s.on("GET", "/h", make_reply(201, "hello", {{"X-First", "1"}, {"X-Second", "two"}, {"x-first", "again"}}, "text/x-test"));
  auto r = http::send(get(s.url("/h")));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("content-type"), "text/x-test");
  // Lookup ignores case: X-SECOND finds the header sent as X-Second. An absent header reads as an
  // empty string, so a caller cannot tell it from one sent with an empty value.
  EXPECT_EQ(r.header("X-SECOND"), "two");
  EXPECT_EQ(r.header("missing"), "");
  EXPECT_EQ(r.effective_url, s.url("/h"));
  // Any status is a response, not an error.
  auto nf = http::send(get(s.url("/nope")));
  EXPECT_EQ(nf.status, 404);
  s.on("GET", "/err", make_reply(500, "boom"));
  EXPECT_EQ(http::send(get(s.url("/err"))).body, "boom");
}

TEST(Http, QueryParametersAreEncodedAndAppended) {
  StubServer s;
  s.on("GET", "/q", make_reply(200, "ok"));
  auto r = get(s.url("/q?fixed=1"));
  r.query = {{"text", "a b&c=d"}, {"zh", "你好"}, {"slash", "x/y+z"}, {"empty", ""}};
  http::send(r);
  auto seen = s.requests().at(0);
  // One parameter was already in the URL and four come from r.query. Since the URL has a question
  // mark, the new ones are joined with an ampersand and follow the fixed one in the order given.
  ASSERT_EQ(seen.query.size(), 5u);
  EXPECT_EQ(seen.query[0], (std::pair<std::string, std::string>{"fixed", "1"}));
  EXPECT_EQ(seen.query[1].second, "a b&c=d");
  EXPECT_EQ(seen.query[2].second, "你好");
  EXPECT_EQ(seen.query[3].second, "x/y+z");
  EXPECT_EQ(seen.query[4].second, "");
  // Query values use form encoding: a space becomes a plus sign, so a literal plus must go out as
  // %2B or it would be read back as a space. Non-ASCII text is escaped byte by byte in UTF-8, and
  // an empty value keeps its name and equals sign.
  EXPECT_EQ(seen.target, "/q?fixed=1&text=a+b%26c%3Dd&zh=%E4%BD%A0%E5%A5%BD&slash=x%2Fy%2Bz&empty=");
}

TEST(Http, UrlEncode) {
  // Unlike the query encoding above, a space becomes %20 here, and the slash is escaped too. The
  // accented letter is two UTF-8 bytes, hence two escapes; the marks ~._- pass through unchanged.
  EXPECT_EQ(http::url_encode("a b/c?d=é~._-"), "a%20b%2Fc%3Fd%3D%C3%A9~._-");
}

TEST(Http, RequestHeadersAndClientDefaults) {
  StubServer s;
  s.on("GET", "/h", make_reply(200, "ok"));
  http::Client client({{"Authorization", "Bearer default"}, {"X-Client-Version", "1.2.3"}});
  auto r = get(s.url("/h"));
  // The name is in lower case on purpose: it must replace the client's default Authorization even
  // though the spelling differs.
  r.headers = {{"authorization", "Bearer mine"}, {"X-Empty", ""}};
  EXPECT_EQ(client.send(r).status, 200);
  auto seen = s.requests().at(0);
  EXPECT_EQ(seen.header("Authorization"), "Bearer mine");
  EXPECT_EQ(seen.header("X-Client-Version"), "1.2.3");
  // The request header won: only one Authorization header went out.
  int count = 0;
  // Walks the raw list because a lookup by name returns a single value and would hide a duplicate
  // header.
  for (const auto& h : seen.headers)
    if (h.first == "Authorization" || h.first == "authorization") ++count;
  EXPECT_EQ(count, 1);
}

TEST(Http, JsonBodyBytes) {
  StubServer s;
  s.on("POST", "/j", make_reply(200, R"({"ok": true, "n": [1, 2.5]})", {{"Content-Type", "application/json"}}));
  http::Request r = get(s.url("/j"));
  r.method = "POST";
  tvl::Json body;
  body["text"] = "你好 \"x\"";
  body["n"] = 1.0;
  body["list"] = tvl::Json::array({1, nullptr, false});
  r.set_json(body);
  auto resp = http::send(r);
  EXPECT_EQ(resp.json()["n"][1].get<double>(), 2.5);
  auto seen = s.requests().at(0);
  EXPECT_EQ(seen.body, "{\"text\": \"\\u4f60\\u597d \\\"x\\\"\", \"n\": 1.0, \"list\": [1, null, false]}");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // An empty result means the header was not sent, so the client does not ask the server for
  // permission before sending the body.
  EXPECT_EQ(seen.header("Expect"), "");
}

TEST(Http, RawBodyKeepsCallersContentTypeOrNone) {
  StubServer s;
  s.on("PUT", "/raw", make_reply(204, ""));
  auto r = get(s.url("/raw"));
  r.method = "PUT";
  // The explicit length of 7 covers three letters, a NUL and three letters. Without it the string
  // would end at the NUL, and the test could not show that bodies are binary.
  r.body = std::string("bin\0ary", 7);
  EXPECT_EQ(http::send(r).status, 204);
  auto seen = s.requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, std::string("bin\0ary", 7));
  EXPECT_EQ(seen.header("Content-Type"), "");  // no form type made up
}

TEST(Http, MultipartFieldsAndFiles) {
  StubServer s;
  s.on("POST", "/up", make_reply(200, "ok"));
  auto dir = std::filesystem::temp_directory_path();
  auto file = dir / "tvl_http_test_upload.wav";
  {
    // The inner block closes the stream, which flushes the bytes to disk before the upload reads
    // the file.
    std::ofstream f(file, std::ios::binary);
    f << std::string("RIFF\0\0file", 10);
  }
  auto r = get(s.url("/up"));
  r.method = "POST";
  // The values of a part are its name, inline content, file path, file name and content type. The
  // second part takes its content from disk and its file name from the last component of the path;
  // the third has inline bytes but still names a file.
  r.multipart = {
      {"model", "whisper-1", "", "", ""},
      {"audio", "", file.string(), "", "audio/wav"},
      {"blob", std::string("\x00\x01", 2), "", "b.bin", "application/octet-stream"},
  };
  EXPECT_EQ(http::send(r).status, 200);
  auto seen = s.requests().at(0);
  ASSERT_EQ(seen.parts.size(), 3u);
  EXPECT_EQ(seen.parts[0].name, "model");
  EXPECT_EQ(seen.parts[0].content, "whisper-1");
  EXPECT_EQ(seen.parts[0].filename, "");
  EXPECT_EQ(seen.parts[1].name, "audio");
  EXPECT_EQ(seen.parts[1].filename, "tvl_http_test_upload.wav");
  EXPECT_EQ(seen.parts[1].content_type, "audio/wav");
  EXPECT_EQ(seen.parts[1].content, std::string("RIFF\0\0file", 10));
  EXPECT_EQ(seen.parts[2].filename, "b.bin");
  EXPECT_EQ(seen.parts[2].content, std::string("\x00\x01", 2));
  EXPECT_NE(seen.header("Content-Type").find("multipart/form-data; boundary="), std::string::npos);
  std::filesystem::remove(file);

  // A file that cannot be opened is reported as std::system_error, so callers that catch only
  // HttpError will not see it.
  r.multipart = {{"audio", "", (dir / "tvl_http_no_such_file.wav").string(), "", ""}};
  EXPECT_THROW(http::send(r), std::system_error);
}

TEST(Http, ReadTimeoutIsSilenceNotTotalTime) {
  StubServer s;
  s.on("GET", "/slow", [] { auto r = make_reply(200, "late"); r.delay = 1500ms; return r; }());
  // Bytes keep coming every 300 ms for about 1.8 s in all: no time-out.
  StubReply trickle;
  trickle.chunks = {"a", "b", "c", "d", "e", "f", "g"};
  trickle.chunk_delay = 300ms;
  trickle.content_type = "application/octet-stream";
  s.on("GET", "/trickle", trickle);

  auto r = get(s.url("/slow"));
  // The three values are the connect limit, the longest allowed silence while reading, and an
  // optional cap on the whole transfer. The server stays silent for 1.5 s, so the 0.4 s read limit
  // is the one that fires.
  r.timeout = http::Timeout{5, 0.4, std::nullopt};
  auto start = std::chrono::steady_clock::now();
  try {
    http::send(r);
    FAIL() << "no time-out";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind, http::HttpError::Kind::Timeout);
  }
  // The bound lies below the server's 1.5 s delay, which proves that the client gave up instead of
  // waiting for the reply.
  EXPECT_LT(seconds_since(start), 1.4);

  auto t = get(s.url("/trickle"));
  // Gaps of 0.3 s stay below the 1.0 s silence limit, although seven chunks take longer than that
  // limit in total.
  t.timeout = http::Timeout{5, 1.0, std::nullopt};
  EXPECT_EQ(http::send(t).body, "abcdefg");

  // A total cap, when asked for, ends even a trickling transfer.
  t.timeout = http::Timeout{5, 1.0, 0.8};
  try {
    // With gaps still under the silence limit, only the 0.8 s cap can end this transfer.
    http::send(t);
    FAIL() << "no time-out";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind, http::HttpError::Kind::Timeout);
  }
}

TEST(Http, ConnectFailures) {
  auto r = get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x");
  try {
    http::send(r);
    FAIL() << "no error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind, http::HttpError::Kind::Connect);
  }
  // The .invalid top-level domain is reserved and never resolves, so this covers a failed name
  // lookup, whereas the case above covers a refused connection. Both count as Connect. The
  // environment's proxy is ignored because otherwise a proxy could answer in place of the lookup.
  r.url = "http://tvl-no-such-host.invalid/x";
  r.use_env_proxy = false;
  try {
    http::send(r);
    FAIL() << "no error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind, http::HttpError::Kind::Connect);
  }
}

TEST(Http, OnlyHttpSchemes) {
  auto r = get("file:///etc/hostname");
  EXPECT_THROW(http::send(r), http::HttpError);
}

TEST(Http, RedirectsAreNotFollowedUnlessAsked) {
  StubServer s;
  s.on("GET", "/from", make_reply(302, "moved", {{"Location", "/to"}}));
  s.on("GET", "/to", make_reply(200, "arrived"));
  auto r = get(s.url("/from"));
  auto resp = http::send(r);
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.header("Location"), "/to");
  // A single request shows that the target of the redirect was not fetched. When following is
  // turned on below, the relative Location is resolved against the request URL.
  EXPECT_EQ(s.request_count(), 1u);

  r.follow_redirects = true;
  resp = http::send(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "arrived");
  EXPECT_EQ(resp.effective_url, s.url("/to"));
  EXPECT_EQ(resp.header("Location"), "");  // headers of the final response only
}

TEST(Http, BodySizeLimit) {
  StubServer s;
  s.on("GET", "/big", make_reply(200, std::string(10000, 'x')));
  StubReply chunked;
  chunked.chunks = {std::string(4000, 'a'), std::string(4000, 'b'), std::string(4000, 'c')};
  s.on("GET", "/chunked", chunked);
  for (const char* path : {"/big", "/chunked"}) {
    auto r = get(s.url(path));
    // One byte less than the fixed body of 10000. The chunked body adds up to 12000 in pieces of
    // 4000, so there the limit is crossed only while the third piece arrives.
    r.max_body_bytes = 9999;
    try {
      http::send(r);
      FAIL() << path;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.kind, http::HttpError::Kind::TooLarge) << path;
    }
    // Exactly the size of the chunked body: a body that just reaches the limit is still accepted.
    r.max_body_bytes = 12000;
    EXPECT_GE(http::send(r).body.size(), 10000u) << path;
  }
}

TEST(Http, StreamingBody) {
  StubServer s;
  StubReply chunked;
  chunked.chunks = {"first-", "second-", "third"};
  chunked.chunk_delay = 20ms;
  chunked.content_type = "application/octet-stream";
  s.on("GET", "/stream", chunked);
  s.on("GET", "/missing-model", make_reply(403, "denied"));

  auto r = get(s.url("/stream"));
  std::string got;
  int calls = 0;
  r.on_chunk = [&](std::string_view c) {
    got += c;
    ++calls;
    return true;
  };
  auto resp = http::send(r);
  EXPECT_EQ(got, "first-second-third");
  // Only the joined text is certain; how the bytes are split over calls is not, so the count is
  // checked loosely.
  EXPECT_GE(calls, 1);
  EXPECT_EQ(resp.body, "");

  // The consumer can stop the transfer.
  r.on_chunk = [](std::string_view) { return false; };
  try {
    http::send(r);
    FAIL() << "not aborted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind, http::HttpError::Kind::Aborted);
  }

  // An error status is not streamed: its body stays in the response.
  auto e = get(s.url("/missing-model"));
  bool called = false;
  // The assignment also yields true, so a wrongly made call would let the transfer go on and be
  // caught by the assertion on the flag.
  e.on_chunk = [&](std::string_view) { return called = true; };
  auto er = http::send(e);
  EXPECT_EQ(er.status, 403);
  EXPECT_EQ(er.body, "denied");
  EXPECT_FALSE(called);
}

TEST(Http, EnvironmentProxyHonouredOrIgnored) {
  StubServer target;
  target.on("GET", "/direct", make_reply(200, "direct"));
  StubServer proxy;  // answers every proxied request with 404 and records it
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The no_proxy variables were cleared above because an entry matching the local address would
  // let requests bypass the proxy.
  auto r = get(target.url("/direct"));
  r.use_env_proxy = false;
  EXPECT_EQ(http::send(r).body, "direct");
  EXPECT_EQ(proxy.request_count(), 0u);
  r.use_env_proxy = true;
  EXPECT_EQ(http::send(r).status, 404);
  ::unsetenv("http_proxy");
  // The variable is unset before this line because a failing ASSERT returns from the test and
  // would leave the proxy set for later ones.
  ASSERT_EQ(proxy.request_count(), 1u);
  // A proxied request carries the full URL as its target, not just the path.
  EXPECT_EQ(proxy.requests()[0].target, target.url("/direct"));
}

TEST(Http, TlsPeerIsVerified) {
  // The option turns on TLS with a self-signed certificate. The request names no CA for it, so the
  // handshake must fail, and that is reported as Other, not as Connect.
  StubServer s(tvl::test::StubServerOptions{true});
  s.on("GET", "/x", make_reply(200, "secret"));
  auto r = get(s.url("/x"));
  r.use_env_proxy = false;
  try {
    http::send(r);
    FAIL() << "a self-signed peer was accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind, http::HttpError::Kind::Other);
  }
}

TEST(Http, ClientIsSafeAcrossThreadsAndAfterClose) {
  StubServer s;
  s.on("GET", "/n", [](const RecordedRequest& req) { return make_reply(200, "n=" + req.query_value("i")); });
  http::Client client;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop variable changes while threads run.
    // With t = 2 and i = 7 the id is 207; no two requests share an id, so a reply delivered to the
    // wrong caller shows up as a mismatch.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto r = get(s.url("/n"));
        std::string id = std::to_string(t * 100 + i);
        r.query = {{"i", id}};
        if (client.send(r).body != "n=" + id) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Six threads times fifteen requests.
  EXPECT_EQ(s.request_count(), 90u);
  EXPECT_FALSE(client.closed());
  client.close();
  // Closing twice is allowed, and a closed client still serves requests, as the last send shows.
  client.close();
  EXPECT_TRUE(client.closed());
  auto r = get(s.url("/n"));
  r.query = {{"i", "7"}};
  EXPECT_EQ(client.send(r).body, "n=7");
}
