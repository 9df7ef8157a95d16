/*
 * Checks the rules for service addresses, custom headers and time-outs by comparing results with
 * tables. Address tests pass a JSON value and a resolver to validate_loopback_url through
 * outcome(), which returns the normalised address or the refusal as one string. FakeResolver
 * supplies the addresses and records each host asked for, so a test can prove both what was
 * decided and whether a lookup took place first. Only the end of the resolution test uses the
 * machine's own resolver. Header and time-out rules need no resolver and are called directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/local/errors.hpp"
#include "providers/local/endpoint_policy.hpp"
#include "support/hostile_urls.hpp"

using tvl::Json;

namespace {

const std::string kEmpty = "请填写本地服务地址。";
const std::string kControl = "本地服务地址包含无效控制字符。";
const std::string kFormat = "本地服务地址格式无效。";
const std::string kScheme = "本地服务仅支持 HTTP 或 HTTPS。";
const std::string kCredentials = "本地服务地址不能包含账号、密码、查询参数或片段。";
const std::string kPort = "本地服务地址必须包含明确端口。";
const std::string kLoopback = "为保护本机数据，当前版本只允许连接回环地址。";

// A resolver that never leaves the process: "localhost" gives both loopback
// addresses, a literal gives itself; every call is recorded.
struct FakeResolver {
  std::vector<std::string> hosts;
  // Empty means not set, so the usual answers apply; a successful lookup that yields no address
  // cannot be expressed this way.
  std::vector<std::string> answer;  // when set: the addresses every lookup gives
  bool fail = false;
  // The returned function holds a pointer to this object, so the resolver must outlive it and stay
  // where it is.
  tvl::providers::local::HostResolver fn() {
    return [this](const std::string& host, const std::string&, std::vector<std::string>& out) {
      // Recorded before the failure check, so failed lookups are counted too.
      hosts.push_back(host);
      if (fail) return false;
      if (!answer.empty()) {
        out = answer;
      } else if (host == "localhost") {
        out = {"127.0.0.1", "::1"};
      } else {
        out = {host};
      }
      return true;
    };
  }
};

// "code|message" of the refusal, or "= " + the normalised address.
std::string outcome(const Json* value, const tvl::providers::local::HostResolver& resolve) {
  try {
    // A pointer is passed so that an absent key (nullptr) can be tested apart from a JSON null.
    return "= " + tvl::providers::local::validate_loopback_url(value, resolve);
  } catch (const tvl::providers::local::LocalProviderError& e) {
    EXPECT_EQ(e.user_detail, "");
    EXPECT_FALSE(e.http_status.has_value());
    return e.code + "|" + e.message;
  }
}

// Takes the resolver by reference so that the caller can inspect its recorded hosts afterwards.
std::string outcome(const std::string& url, FakeResolver& resolver) {
  Json value = url;
  return outcome(&value, resolver.fn());
}

}  // namespace

TEST(LoopbackUrl, AcceptedAddressesAreNormalised) {
  // Scheme and host are lowered, and dots after the host and slashes after the path are dropped.
  // An empty query, fragment or user part is tolerated and removed. Ports lose leading zeros, so
  // 080 becomes 80 and 00 becomes 0, while IPv6 text keeps the spelling it was given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:8080/api/", "http://localhost:8080/api"},
      {"HTTP://LocalHost.:11434", "http://localhost:11434"},
      {"http://127.0.0.1:8000/", "http://127.0.0.1:8000"},
      {"https://[::1]:8443//", "https://[::1]:8443"},
      {"http://[::ffff:127.0.0.1]:9000", "http://[::ffff:127.0.0.1]:9000"},
      {"http://[0:0:0:0:0:ffff:7f00:1]:9000", "http://[0:0:0:0:0:ffff:7f00:1]:9000"},
      {"http://localhost:8080/?", "http://localhost:8080"},
      {"http://localhost:8080/#", "http://localhost:8080"},
      {"http://@localhost:8080", "http://localhost:8080"},
      {"http://localhost:0", "http://localhost:0"},
      {"http://localhost:080", "http://localhost:80"},
      {"http://localhost:0000000000080", "http://localhost:80"},
      {"http://localhost:00", "http://localhost:0"},
      {"http://127.255.255.254:1/v1//", "http://127.255.255.254:1/v1"},
      {"  http://localhost:1/  ", "http://localhost:1"},
      {"http://localhost..:5", "http://localhost:5"},
      {"http://127.0.0.1.:7", "http://127.0.0.1:7"},
  };
  for (const auto& [given, want] : cases) {
    // A new resolver for each row keeps the count below to that row alone.
    FakeResolver resolver;
    EXPECT_EQ(outcome(given, resolver), "= " + want) << given;
    // Literal addresses go through the resolver as well, exactly once, like names.
    EXPECT_EQ(resolver.hosts.size(), 1u) << given;
  }
}

// Hostile forms are refused by the policy itself: no name is ever looked up
// for them, so nothing can leave the machine.
TEST(LoopbackUrl, HostileFormsAreRefusedBeforeAnyLookup) {
  const auto cases = tvl::test::hostile_base_urls();
  // Guards against a shrunken list: a loop over few or no rows would pass without proving
  // anything.
  ASSERT_GE(cases.size(), 40u);
  for (const auto& [given, message] : cases) {
    FakeResolver resolver;
    EXPECT_EQ(outcome(given, resolver), "LOCAL_ENDPOINT_FORBIDDEN|" + message) << given;
    // An empty record shows that the refusal came before resolution.
    EXPECT_TRUE(resolver.hosts.empty()) << given;
  }
  // Absent and empty values ask for an address.
  FakeResolver resolver;
  for (const Json& value : {Json(), Json(false), Json(0), Json("")}) {
    EXPECT_EQ(outcome(&value, resolver.fn()), "LOCAL_ENDPOINT_FORBIDDEN|" + kEmpty) << value.dump();
  }
  EXPECT_EQ(outcome(nullptr, resolver.fn()), "LOCAL_ENDPOINT_FORBIDDEN|" + kEmpty);
  // One resolver served all five empty values, so this single check covers them together.
  EXPECT_TRUE(resolver.hosts.empty());
}

TEST(LoopbackUrl, EveryResolvedAddressMustBeLoopback) {
  struct Case {
    std::vector<std::string> addresses;
    bool fail;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.1"}, false, "LOCAL_ENDPOINT_FORBIDDEN|本地服务主机解析到了非回环地址，已拒绝连接。"},
      {{"127.0.0.1", "192.168.0.2"}, false, "LOCAL_ENDPOINT_FORBIDDEN|本地服务主机解析到了非回环地址，已拒绝连接。"},
      {{"127.0.0.1", "not-an-address", "10.0.0.1"}, false, "LOCAL_ENDPOINT_FORBIDDEN|本地服务地址解析结果无效。"},
      {{"fe80::1%eth0"}, false, "LOCAL_ENDPOINT_FORBIDDEN|本地服务主机解析到了非回环地址，已拒绝连接。"},
      {{"::1%lo", "127.0.0.2"}, false, "= http://localhost:8080"},
      {{}, true, "LOCAL_ENDPOINT_UNREACHABLE|无法解析本地服务地址。"},
  };
  for (const auto& c : cases) {
    FakeResolver resolver;
    resolver.answer = c.addresses;
    resolver.fail = c.fail;
    // The accepted row returns the host name as given, not the address it resolved to.
    EXPECT_EQ(outcome("http://localhost:8080", resolver), c.want);
  }
  // The machine's own resolver knows localhost and literals.
  Json localhost = "http://localhost:9/";
  // This needs a machine on which localhost resolves to loopback addresses only.
  EXPECT_EQ(outcome(&localhost, tvl::providers::local::system_resolve), "= http://localhost:9");
  Json literal = "https://127.0.0.1:9";
  EXPECT_EQ(outcome(&literal, tvl::providers::local::system_resolve), "= https://127.0.0.1:9");
}

TEST(CustomHeaders, PolicyTable) {
  const std::string kShape = "LOCAL_CAPABILITY_MISMATCH|自定义请求头格式无效或数量过多。";
  // The message repeats the header name in the case it was sent in; a blank name is shown as (空).
  auto bad = [](const std::string& name) {
    return "LOCAL_CAPABILITY_MISMATCH|自定义请求头 " + name + " 不安全或无效。";
  };
  // Brackets around each pair make order and surrounding blanks visible in the compared string.
  auto run = [](const Json* raw) -> std::string {
    try {
      std::string out;
      for (const auto& [k, v] : tvl::providers::local::validate_headers(raw)) out += "[" + k + "=" + v + "]";
      return out;
    } catch (const tvl::providers::local::LocalProviderError& e) {
      return e.code + "|" + e.message;
    }
  };
  // 24 headers are the most that pass; the copy with one more must be refused.
  Json many = Json::object();
  for (int i = 0; i < 24; ++i) many["X-H" + std::to_string(i)] = "v";
  Json too_many = many;
  too_many["X-Last"] = "v";
  // Names are trimmed but values are not. After trimming, " X-Dup" replaces the value of "X-Dup"
  // and keeps its first position, while "x-dup" stays a separate entry. Null, "" and {} mean no
  // headers, but false is a wrong shape. Names of 129 characters and values of 4097 are refused, a
  // tab in a value is allowed, and the first bad header in document order is the one reported.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(), ""},
      {Json(""), ""},
      {Json::object(), ""},
      {Json::array({"a"}), kShape},
      {Json(false), kShape},
      {Json("x"), kShape},
      {too_many, kShape},
      {Json{{" X-Trace ", " a b "}}, "[X-Trace= a b ]"},
      {Json{{"X-A", ""}, {"Authorization", "Token t"}}, "[X-A=][Authorization=Token t]"},
      {Json{{"X-N", 7}, {"X-B", true}}, "[X-N=7][X-B=True]"},
      {Json{{"X-Dup", "1"}, {"x-dup", "2"}, {" X-Dup", "3"}}, "[X-Dup=3][x-dup=2]"},
      {Json{{"Host", "evil"}}, bad("Host")},
      {Json{{"content-LENGTH", "1"}}, bad("content-LENGTH")},
      {Json{{"TE", "trailers"}}, bad("TE")},
      {Json{{"Proxy-Authorization", "x"}}, bad("Proxy-Authorization")},
      {Json{{"Transfer-Encoding", "chunked"}}, bad("Transfer-Encoding")},
      {Json{{"Connection", "close"}}, bad("Connection")},
      {Json{{"Upgrade", "h2c"}}, bad("Upgrade")},
      {Json{{"Trailer", "x"}}, bad("Trailer")},
      {Json{{"Proxy-Connection", "x"}}, bad("Proxy-Connection")},
      {Json{{std::string(129, 'a'), "v"}}, bad(std::string(129, 'a'))},
      {Json{{"X Bad", "v"}}, bad("X Bad")},
      {Json{{"X:Bad", "v"}}, bad("X:Bad")},
      {Json{{"   ", "v"}}, bad("(空)")},
      {Json{{"X-A", "a\nb"}}, bad("X-A")},
      {Json{{"X-A", "a\rb"}}, bad("X-A")},
      {Json{{"X-A", std::string("a\0b", 3)}}, bad("X-A")},
      {Json{{"X-A", "a\x01b"}}, bad("X-A")},
      {Json{{"X-A", "tab\tok"}}, "[X-A=tab\tok]"},
      {Json{{"X-A", std::string(4096, 'v')}}, "[X-A=" + std::string(4096, 'v') + "]"},
      {Json{{"X-A", std::string(4097, 'v')}}, bad("X-A")},
      {Json{{"X-Ok", "1"}, {"Host", "h"}, {"X Bad", "v"}}, bad("Host")},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(run(&raw), want) << raw.dump();
  EXPECT_EQ(run(nullptr), "");
  // Checks the count itself, so that no header of a full set is silently dropped.
  EXPECT_EQ(tvl::providers::local::validate_headers(&many).size(), 24u);
}

TEST(Timeout, BoundedTable) {
  // Finite numbers are held between 1 and 3600, so 0.5 gives 1 and 1e300 gives 3600. Text is read
  // as a number, exponent included. Whatever yields no finite number, such as "abc", "inf", NaN,
  // an array or "", takes the default of 600, whereas false gives 1.
  const std::vector<std::pair<Json, double>> cases = {
      {Json(), 600},        {Json("abc"), 600},   {Json("inf"), 600},    {Json("-Infinity"), 600},
      {Json("nan"), 600},   {Json("30"), 30},     {Json(" 2.5e1 "), 25}, {Json(0), 1},
      {Json(-5), 1},        {Json(0.5), 1},       {Json(7200), 3600},    {Json(12.5), 12.5},
      {Json(true), 1},      {Json(false), 1},     {Json(""), 600},       {Json::array({5}), 600},
      {Json::object(), 600}, {Json(1e300), 3600}, {Json(std::numeric_limits<double>::quiet_NaN()), 600},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(tvl::providers::local::bounded_timeout(&value), want) << value.dump();
  EXPECT_EQ(tvl::providers::local::bounded_timeout(nullptr), 600);
}
