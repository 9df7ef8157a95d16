/*
 * Runs the client over real loopback sockets and checks what a caller finally sees for good,
 * failing, oversized, redirected and stalled replies. A stub server answers with whole replies by
 * method and path, while a raw listener sends partial bytes, stays silent or counts connections.
 * The helpers send a request, read the body as JSON or audio, and turn a failure into its result
 * through local_error_result. Success or failure then becomes one string, so a test case is mostly
 * a reply paired with the text expected from it. Endpoint joining and the error code table are
 * checked by direct calls without a server.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "providers/local/errors.hpp"
#include "platform/text.hpp"
#include "providers/local/http_client.hpp"
#include "support/raw_listener.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

using tvl::Json;
using tvl::providers::local::LocalHttpClient;
using tvl::providers::local::LocalProviderConfig;
using tvl::test::make_reply;
using tvl::test::RawListener;
using tvl::test::RawScript;
using tvl::test::StubReply;
using tvl::test::StubServer;
using namespace std::chrono_literals;

namespace {

// The empty third field means there is no user_detail, and the closing dash means there is no
// http_status.
const std::string kGeneric = "LOCAL_RESPONSE_INVALID|本地服务返回了客户端无法处理的结果。||-";
const std::string kTooLarge = "LOCAL_RESPONSE_INVALID|本地服务返回的数据过大。||-";
const std::string kConnect = "LOCAL_ENDPOINT_UNREACHABLE|无法连接本地服务，请确认服务和端口已经启动。||-";

// The time-out is what the tests vary: 30 seconds where bodies run to many megabytes, and 1 second
// where the time-out itself is under test.
tvl::providers::local::LocalProviderConfig config_for(const std::string& base_url, double timeout = 5.0) {
  tvl::providers::local::LocalProviderConfig c;
  c.stage = "llm";
  c.protocol = "openai";
  c.base_url = base_url;
  c.model = "m";
  c.timeout_sec = timeout;
  return c;
}

// "code|message|detail|status" of a failure as the action would answer it,
// or "ok <size>" for the body read.
std::string outcome(const std::function<std::string()>& body) {
  // An exception that is not a provider error also ends in local_error_result, so it shows up as
  // kGeneric in the comparison and does not escape the test.
  try {
    return "ok " + body();
  } catch (const std::exception& e) {
    Json r = tvl::providers::local::local_error_result(e);
    return r["code"].get<std::string>() + "|" + r["error"].get<std::string>() + "|" +
           r.value("user_detail", std::string()) + "|" +
           (r.contains("http_status") ? std::to_string(r["http_status"].get<long>()) : std::string("-"));
  }
}

std::string get_json(tvl::providers::local::LocalHttpClient& client, const std::string& url) {
  // The number is the count of top-level members of the parsed object, not its bytes: {"a": 1,
  // "b": 2} gives "ok 2".
  return outcome([&] { return std::to_string(client.json(client.request("GET", url)).size()); });
}

std::string get_audio(tvl::providers::local::LocalHttpClient& client, const std::string& url) {
  return outcome([&] {
    // Here the number is the byte count of the audio. The Audio kind has to go in with the
    // request, since the larger bound depends on it: the same 128 MiB body is refused when it is
    // requested without that kind.
    return std::to_string(client.audio(client.request("GET", url, {}, tvl::providers::local::LocalReplyKind::Audio)).size());
  });
}

// A JSON object of exactly n bytes.
std::string json_of_size(std::size_t n) { return "{\"a\": \"" + std::string(n - 9, 'x') + "\"}"; }

// Finds a port on which nothing listens. The kernel hands out a free one, and closing the socket
// gives it up again, so a later connect is refused as long as no other process takes the port in
// between.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0, which asks bind to choose the port. getsockname then reads the
  // choice back into the same structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(LocalHttpClient, EndpointJoining) {
  struct Case {
    std::string base, endpoint_path, suffix, want;
  };
  // No request is sent in this test, so nothing has to listen on this port.
  const std::string B = "http://127.0.0.1:9";
  // Without an endpoint_path the suffix loses its outer slashes and is joined with one slash,
  // unless the base already ends with it. With an endpoint_path the suffix is ignored: leading
  // slashes shrink to one, but a trailing slash stays, as in "//custom/tts/". A base that already
  // ends in that path is not extended a second time.
  const std::vector<Case> cases = {
      {B + "/api/", "", "chat/completions", B + "/api/chat/completions"},
      {B + "/api", "", "/chat/completions/", B + "/api/chat/completions"},
      {B + "/api/chat/completions", "", "chat/completions", B + "/api/chat/completions"},
      {B, "", "tts/generate", B + "/tts/generate"},
      {B, "custom/tts", "tts/generate", B + "/custom/tts"},
      {B, "/custom/tts", "chat/completions", B + "/custom/tts"},
      {B + "/v1/custom/tts", "/custom/tts", "x", B + "/v1/custom/tts"},
      {B + "/v1", "//custom/tts/", "x", B + "/v1/custom/tts/"},
  };
  for (const auto& c : cases) {
    tvl::providers::local::LocalProviderConfig config = config_for(c.base);
    config.endpoint_path = c.endpoint_path;
    tvl::providers::local::LocalHttpClient client(config);
    EXPECT_EQ(client.endpoint(c.suffix), c.want) << c.base << " " << c.endpoint_path;
  }
}

TEST(LocalHttpClient, AuthorizationHeader) {
  StubServer stub;
  stub.on("GET", "/h", make_reply(200, "{}", {}, "application/json"));
  struct Case {
    std::string key;
    tvl::providers::local::HeaderList headers;
    std::string want_authorization;
    bool present;
  };
  // A configured Authorization header, matched without regard to letter case, takes the place of
  // the bearer value made from the key. An empty key adds no header at all, rather than a bare
  // "Bearer".
  const std::vector<Case> cases = {
      {"sk-1", {}, "Bearer sk-1", true},
      {"sk-1", {{"authorization", "Token custom"}}, "Token custom", true},
      {"sk-1", {{"AUTHORIZATION", "Basic x"}}, "Basic x", true},
      {"", {}, "", false},
      {"", {{"X-Other", "v"}}, "", false},
  };
  for (const auto& c : cases) {
    // The stub keeps its requests across the loop, so without this the size check would fail from
    // the second case on.
    stub.clear_requests();
    tvl::providers::local::LocalProviderConfig config = config_for(stub.base_url());
    config.api_key = c.key;
    config.headers = c.headers;
    tvl::providers::local::LocalHttpClient client(config);
    EXPECT_EQ(get_json(client, stub.url("/h")), "ok 0");
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Counting by hand catches a request that carries both the built header and the configured
    // one, which a lookup by name could hide.
    int count = 0;
    for (const auto& [name, value] : seen[0].headers) {
      if (tvl::text::iequals_ascii(name, "authorization")) {
        ++count;
        EXPECT_EQ(value, c.want_authorization);
      }
    }
    EXPECT_EQ(count, c.present ? 1 : 0) << c.key;
  }
  // Custom headers travel with every request.
  tvl::providers::local::LocalProviderConfig config = config_for(stub.base_url());
  config.headers = {{"X-Trace", " a b "}};
  tvl::providers::local::LocalHttpClient client(config);
  stub.clear_requests();
  get_json(client, stub.url("/h"));
  EXPECT_EQ(stub.requests().at(0).header("X-Trace"), "a b");  // the server trims outer blanks
}

// Each kind of body at exactly its bound and one byte over, with and
// without a Content-Length.
TEST(LocalHttpClient, BodyBoundsForEveryStatusClass) {
  StubServer stub;
  tvl::providers::local::LocalHttpClient client(config_for(stub.base_url(), 30));
  const std::size_t J = tvl::providers::local::JSON_RESPONSE_LIMIT, E = tvl::providers::local::ERROR_RESPONSE_LIMIT;
  auto reply = [](int status, std::string body, bool chunked) {
    // The JSON bodies go out as application/octet-stream and are still parsed, so the content type
    // is no condition for reading them.
    StubReply r = make_reply(status, "", {}, "application/octet-stream");
    if (chunked) {
      // Pieces of 1,000,000 bytes come without an announced total, so the client can notice an
      // overrun just by counting what arrives.
      for (std::size_t i = 0; i < body.size(); i += 1000000) r.chunks.push_back(body.substr(i, 1000000));
    } else {
      r.body = std::move(body);
    }
    return r;
  };
  for (bool chunked : {false, true}) {
    // json_of_size wraps n - 9 letters in 9 bytes of framing, so both bodies are valid JSON of
    // exact length. The longer one is therefore refused for its size and not for its syntax.
    stub.on("GET", "/json-at", reply(200, json_of_size(J), chunked));
    stub.on("GET", "/json-over", reply(200, json_of_size(J + 1), chunked));
    stub.on("GET", "/e500-at", reply(500, std::string(E, 'e'), chunked));
    stub.on("GET", "/e500-over", reply(500, std::string(E + 1, 'e'), chunked));
    stub.on("GET", "/e404-at", reply(404, std::string(E, 'e'), chunked));
    stub.on("GET", "/e404-over", reply(404, std::string(E + 1, 'e'), chunked));
    stub.on("GET", "/r302-at", reply(302, std::string(E, 'r'), chunked));
    stub.on("GET", "/r302-over", reply(302, std::string(E + 1, 'r'), chunked));
    const std::string c = chunked ? " chunked" : "";
    EXPECT_EQ(get_json(client, stub.url("/json-at")), "ok 1") << c;
    EXPECT_EQ(get_json(client, stub.url("/json-over")), kTooLarge) << c;
    // The body is accepted in full, but the detail ends at 4000 characters because the general cut
    // for user details still applies.
    EXPECT_EQ(get_json(client, stub.url("/e500-at")),
              "LOCAL_RESPONSE_INVALID|本地服务请求失败（HTTP 500）。|" + std::string(4000, 'e') + "|500")
        << c;
    // Going over the bound replaces the HTTP failure altogether: the code, the status 500 and the
    // detail are gone, and the caller sees the size error alone.
    EXPECT_EQ(get_json(client, stub.url("/e500-over")), kTooLarge) << c;
    EXPECT_EQ(get_json(client, stub.url("/e404-at")),
              "LOCAL_CAPABILITY_MISMATCH|本地服务请求失败（HTTP 404）。|" + std::string(4000, 'e') + "|404")
        << c;
    EXPECT_EQ(get_json(client, stub.url("/e404-over")), kTooLarge) << c;
    // The redirect is not followed, yet its body is read under the same bound as other errors and
    // supplies the detail.
    EXPECT_EQ(get_json(client, stub.url("/r302-at")),
              "LOCAL_ENDPOINT_FORBIDDEN|本地服务返回了重定向，客户端已拒绝跟随。|" + std::string(4000, 'r') + "|302")
        << c;
    EXPECT_EQ(get_json(client, stub.url("/r302-over")), kTooLarge) << c;
  }
  // Audio: exactly 128 MiB is returned whole; one byte more is refused, and
  // a JSON reply may not use the audio bound.
  {
    std::string big(tvl::providers::local::AUDIO_RESPONSE_LIMIT, 'a');
    stub.on("GET", "/audio-at", make_reply(200, big, {}, "application/octet-stream"));
    EXPECT_EQ(get_audio(client, stub.url("/audio-at")), "ok " + std::to_string(tvl::providers::local::AUDIO_RESPONSE_LIMIT));
    EXPECT_EQ(get_json(client, stub.url("/audio-at")), kTooLarge);
    // Growing the same string makes the body one byte too long without building it anew. It is
    // moved away in the next statement, so it must not be read after that.
    big.push_back('a');
    stub.on("GET", "/audio-over", make_reply(200, std::move(big), {}, "application/octet-stream"));
    EXPECT_EQ(get_audio(client, stub.url("/audio-over")), kTooLarge);
  }
  // A 200 reply with no bytes counts as a failure for audio, and it is reported without a status
  // because the HTTP exchange itself succeeded.
  stub.on("GET", "/empty", make_reply(200, "", {}, "audio/wav"));
  EXPECT_EQ(get_audio(client, stub.url("/empty")), "LOCAL_RESPONSE_INVALID|本地语音服务返回了空音频。||-");
}

TEST(LocalHttpClient, JsonReplies) {
  StubServer stub;
  tvl::providers::local::LocalProviderConfig config = config_for(stub.base_url());
  config.api_key = "sk-live";
  tvl::providers::local::LocalHttpClient client(config);
  // A leading byte order mark is skipped. When parsing fails, the body text becomes the detail,
  // with secrets redacted and invalid UTF-8 replaced. When parsing works but the top level is not
  // an object, the parsed value becomes the detail: "text" loses its quotes, null leaves the
  // detail empty, and an array is dumped again with its secret replaced.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "LOCAL_RESPONSE_INVALID|本地服务没有返回有效 JSON。||-"},
      {"\xEF\xBB\xBF{\"a\": 1, \"b\": 2}", "ok 2"},
      {"{\"a\": 1} x", "LOCAL_RESPONSE_INVALID|本地服务没有返回有效 JSON。|{\"a\": 1} x|-"},
      {"not json sk-live", "LOCAL_RESPONSE_INVALID|本地服务没有返回有效 JSON。|not json [REDACTED]|-"},
      {"{\"a\": \"\xff\"}", "LOCAL_RESPONSE_INVALID|本地服务没有返回有效 JSON。|{\"a\": \"\xEF\xBF\xBD\"}|-"},
      {"[1, \"sk-live\", \"中\"]", "LOCAL_RESPONSE_INVALID|本地服务 JSON 顶层必须是对象。|[1, \"[REDACTED]\", \"中\"]|-"},
      {"\"text\"", "LOCAL_RESPONSE_INVALID|本地服务 JSON 顶层必须是对象。|text|-"},
      {"null", "LOCAL_RESPONSE_INVALID|本地服务 JSON 顶层必须是对象。||-"},
      {"3.5", "LOCAL_RESPONSE_INVALID|本地服务 JSON 顶层必须是对象。|3.5|-"},
  };
  for (const auto& [body, want] : cases) {
    stub.on("GET", "/j", make_reply(200, body, {}, "application/octet-stream"));
    EXPECT_EQ(get_json(client, stub.url("/j")), want) << body;
  }
}

TEST(LocalHttpClient, FailureStatusesAndRedaction) {
  StubServer stub;
  tvl::providers::local::LocalProviderConfig config = config_for(stub.base_url());
  config.api_key = "sk-live";
  // Values of configured headers count as secrets just like the key, so tok-9 must disappear from
  // the 403 detail below.
  config.headers = {{"X-Token", "tok-9"}};
  tvl::providers::local::LocalHttpClient client(config);
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The code depends on the body as well as the status: three replies with status 404 give two
  // different codes, and a 500 may mean out of memory or busy. Escapes are removed before
  // redaction, and the redirect answer has its detail redacted too.
  const std::vector<Case> cases = {
      {404, "model 'x' not found", "LOCAL_MODEL_NOT_FOUND|本地服务请求失败（HTTP 404）。|model 'x' not found|404"},
      {404, "", "LOCAL_CAPABILITY_MISMATCH|本地服务请求失败（HTTP 404）。||404"},
      {404, "server busy", "LOCAL_CAPABILITY_MISMATCH|本地服务请求失败（HTTP 404）。|server busy|404"},
      {500, "CUDA OOM", "LOCAL_OUT_OF_MEMORY|本地服务请求失败（HTTP 500）。|CUDA OOM|500"},
      {500, "busy", "LOCAL_BUSY|本地服务请求失败（HTTP 500）。|busy|500"},
      {503, "", "LOCAL_RESPONSE_INVALID|本地服务请求失败（HTTP 503）。||503"},
      {401, "unsupported language", "LOCAL_LANGUAGE_UNSUPPORTED|本地服务请求失败（HTTP 401）。|unsupported language|401"},
      {422, "context_length exceeded", "LOCAL_CONTEXT_LIMIT|本地服务请求失败（HTTP 422）。|context_length exceeded|422"},
      {403, "bad key sk-live / tok-9", "LOCAL_AUTH_FAILED|本地服务请求失败（HTTP 403）。|bad key [REDACTED] / [REDACTED]|403"},
      {500, "\x1b[31mred\x1b[0m\x07 sk-live", "LOCAL_RESPONSE_INVALID|本地服务请求失败（HTTP 500）。|red [REDACTED]|500"},
      {301, "moved sk-live", "LOCAL_ENDPOINT_FORBIDDEN|本地服务返回了重定向，客户端已拒绝跟随。|moved [REDACTED]|301"},
  };
  for (const auto& c : cases) {
    stub.on("POST", "/f", make_reply(c.status, c.body, {}, "application/octet-stream"));
    tvl::providers::local::LocalRequestBody body;
    // The request has a body here, so the failure path is also covered for a POST, while the other
    // tests send plain GETs.
    body.json_body = Json{{"q", 1}};
    EXPECT_EQ(outcome([&] { return std::to_string(client.json(client.request("POST", stub.url("/f"), body)).size()); }),
              c.want)
        << c.status << " " << c.body;
  }
}

TEST(LocalHttpClient, ErrorCodeTableInItsOrder) {
  struct Case {
    long status;
    std::string detail;
    std::string code;
  };
  // The first matching rule wins, and several rows fit more than one. A 404 with "Language
  // Unsupported: model" names a model, but the language rule comes first. A 404 with "queue full,
  // out of memory" ends in the 404 rule before the busy or memory words count. "too many tokens"
  // gives LOCAL_BUSY with 429, where the status decides, but LOCAL_CONTEXT_LIMIT with 400. Letter
  // case is ignored.
  const std::vector<Case> cases = {
      {500, "LOCAL_LANGUAGE_UNSUPPORTED", "LOCAL_LANGUAGE_UNSUPPORTED"},
      {404, "Language Unsupported: model", "LOCAL_LANGUAGE_UNSUPPORTED"},
      {429, "language_not_supported", "LOCAL_LANGUAGE_UNSUPPORTED"},
      {400, "该语言不支持", "LOCAL_LANGUAGE_UNSUPPORTED"},
      {400, "不支持", "LOCAL_CAPABILITY_MISMATCH"},
      {401, "busy", "LOCAL_AUTH_FAILED"},
      {403, "", "LOCAL_AUTH_FAILED"},
      {404, "Models list", "LOCAL_MODEL_NOT_FOUND"},
      {404, "queue full, out of memory", "LOCAL_CAPABILITY_MISMATCH"},
      {408, "", "LOCAL_BUSY"},
      {429, "too many tokens", "LOCAL_BUSY"},
      {500, "queued", "LOCAL_BUSY"},
      {413, "", "LOCAL_CONTEXT_LIMIT"},
      {500, "Context Length exceeded, out of memory", "LOCAL_CONTEXT_LIMIT"},
      {400, "too many tokens", "LOCAL_CONTEXT_LIMIT"},
      {500, "insufficient memory", "LOCAL_OUT_OF_MEMORY"},
      {400, "Out Of Memory", "LOCAL_OUT_OF_MEMORY"},
      {400, "", "LOCAL_CAPABILITY_MISMATCH"},
      {405, "", "LOCAL_CAPABILITY_MISMATCH"},
      {415, "", "LOCAL_CAPABILITY_MISMATCH"},
      {422, "", "LOCAL_CAPABILITY_MISMATCH"},
      {418, "", "LOCAL_RESPONSE_INVALID"},
      {502, "model", "LOCAL_RESPONSE_INVALID"},
      {100, "", "LOCAL_RESPONSE_INVALID"},
  };
  // A direct call allows a status such as 100, which HTTP uses as an interim reply and not as a
  // final answer.
  for (const auto& c : cases) EXPECT_EQ(tvl::providers::local::local_error_code(c.status, c.detail), c.code) << c.status << " " << c.detail;
}

// Redirects are never followed and environment proxies never used: the trap
// listener must see no connection at all.
TEST(LocalHttpClient, NoRedirectsNoProxies) {
  RawListener trap;
  StubServer stub;
  for (int status : {301, 302, 303, 307, 308}) {
    // Location points at the trap, so following even one redirect would show up in its connection
    // count.
    stub.on("GET", "/r" + std::to_string(status),
            make_reply(status, "", {{"Location", trap.base_url() + "/stolen"}}, "text/plain"));
  }
  stub.on("GET", "/ok", make_reply(200, "{\"fine\": true}", {}, "application/json"));
  {
    std::vector<std::unique_ptr<tvl::test::ScopedEnv>> env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      // Both spellings are set because HTTP libraries differ in which one they read. The objects
      // are kept in the vector so that the settings last until the block ends.
      env.push_back(std::make_unique<tvl::test::ScopedEnv>(name, trap.base_url()));
    }
    // A NO_PROXY inherited from the machine could exempt loopback addresses, and the test would
    // then pass without proving anything.
    env.push_back(std::make_unique<tvl::test::ScopedEnv>("NO_PROXY", nullptr));
    env.push_back(std::make_unique<tvl::test::ScopedEnv>("no_proxy", nullptr));
    tvl::providers::local::LocalProviderConfig config = config_for(stub.base_url());
    config.api_key = "sk-secret";
    // Built after the variables are set, so a proxy picked up during construction would be noticed
    // as well.
    tvl::providers::local::LocalHttpClient client(config);
    for (int status : {301, 302, 303, 307, 308}) {
      EXPECT_EQ(get_json(client, stub.url("/r" + std::to_string(status))),
                "LOCAL_ENDPOINT_FORBIDDEN|本地服务返回了重定向，客户端已拒绝跟随。||" + std::to_string(status));
    }
    EXPECT_EQ(get_json(client, stub.url("/ok")), "ok 1");
    client.close();
    // A second close has to be harmless.
    client.close();
    // Five redirects and one good call, with no retry and no second hop.
    EXPECT_EQ(stub.request_count(), 6u);
    EXPECT_EQ(trap.connections(), 0u);
    // The environment is live: a client that honours it does go to the trap.
    tvl::http::Request plain;
    plain.url = stub.url("/ok");
    plain.timeout = tvl::http::Timeout::both(0.3);
    // The trap gives no usable answer, so this ends in an error after at most a short wait. What
    // matters is the connection counted next.
    EXPECT_THROW(tvl::http::send(plain), tvl::http::HttpError);
    EXPECT_EQ(trap.connections(), 1u);
  }
}

// The connection itself is pinned to loopback peers: even an address that
// slipped past the policy (0.0.0.0 reaches this machine's listeners) is
// never connected to.
TEST(LocalHttpClient, RefusesNonLoopbackPeers) {
  RawListener trap;
  tvl::providers::local::LocalHttpClient client(config_for("http://0.0.0.0:" + std::to_string(trap.port())));
  // The refusal looks the same to the caller as a port where nothing listens.
  EXPECT_EQ(get_json(client, "http://0.0.0.0:" + std::to_string(trap.port()) + "/x"), kConnect);
  EXPECT_EQ(trap.connections(), 0u);
  // The same address without the pin does reach the listener.
  tvl::http::Request r;
  r.url = "http://0.0.0.0:" + std::to_string(trap.port()) + "/x";
  r.timeout = tvl::http::Timeout::both(0.3);
  EXPECT_THROW(tvl::http::send(r), tvl::http::HttpError);
  EXPECT_EQ(trap.connections(), 1u);
}

TEST(LocalHttpClient, ConnectionFailuresAndTimeouts) {
  {  // Nothing listens.
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    tvl::providers::local::LocalHttpClient client(config_for(base));
    EXPECT_EQ(get_json(client, base + "/models"), kConnect);
  }
  {  // A certificate that does not verify is a TLS failure.
    tvl::test::StubServerOptions tls;
    tls.https = true;
    StubServer stub(tls);
    stub.on("GET", "/models", make_reply(200, "{}", {}, "application/json"));
    const std::string base = "https://127.0.0.1:" + std::to_string(stub.port());
    tvl::providers::local::LocalHttpClient client(config_for(base));
    EXPECT_EQ(get_json(client, base + "/models"), kConnect);
  }
  {  // Accepted, then closed without a reply.
    RawListener peer(RawScript{RawScript::Mode::Close});
    tvl::providers::local::LocalHttpClient client(config_for(peer.base_url()));
    EXPECT_EQ(get_json(client, peer.base_url() + "/models"), kConnect);
  }
  // The length covers both pieces sent below: {"a": with its trailing space is 6 bytes and
  // "0123456789"} is 13, which makes 19. With the first piece alone the client is still waiting
  // for 13 bytes.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\n\r\n";
  struct Case {
    RawScript script;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Accepted, never answered: the read time-out before the head.
      {RawScript{RawScript::Mode::Hang}, "LOCAL_TIMEOUT|本地服务响应超时。||-"},
      // Half a head, then silence: still before the head.
      {RawScript{RawScript::Mode::Send, "HTTP/1.1 200 OK\r\nContent-Type: app", 0ms, ""},
       "LOCAL_TIMEOUT|本地服务响应超时。||-"},
      // The head, part of the body, then silence: a failure inside the
      // body, answered as the generic result.
      {RawScript{RawScript::Mode::Send, head + "{\"a\": ", 0ms, ""}, kGeneric},
      // Slow but within the time-out between pieces.
      {RawScript{RawScript::Mode::Send, head + "{\"a\": ", 600ms, "\"0123456789\"}"}, "ok 1"},
  };
  for (const auto& c : cases) {
    RawListener peer(c.script);
    // The limit of 1 second lies above the pause of 600 ms in the slow case, so that reply must
    // succeed while the silent ones run out.
    tvl::providers::local::LocalHttpClient client(config_for(peer.base_url(), 1.0));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_json(client, peer.base_url() + "/models"), c.want) << c.script.first;
    auto took = std::chrono::steady_clock::now() - start;
    // The upper bound leaves room for slow machines but still shows that the client gave up by
    // itself.
    EXPECT_LT(took, 4s);
    // A failure sooner than about a second would mean the client did not wait for its time-out.
    // The slow but good reply is exempt, as it ends after roughly 600 ms.
    if (c.want != "ok 1") EXPECT_GE(took, 900ms);
  }
}
