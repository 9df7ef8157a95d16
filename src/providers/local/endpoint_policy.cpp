/*
 * Turns three loosely typed JSON settings, an address, a header object and a time-out, into values
 * fit for an HTTP request. The address passes through a fixed chain: trimming, a control-character
 * scan, split_url, split_authority, the rule checks, the resolver and a rebuild from the checked
 * parts. The splitters throw on malformed syntax before the scheme is judged, so the order decides
 * which message a caller gets. One literal test, ip_literal_loopback, judges both the typed host
 * and the resolved addresses. Headers are refused as a whole at the first bad entry, while a
 * time-out is clamped or defaulted instead.
 */
#include "providers/local/endpoint_policy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <regex>

#include "providers/local/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "providers/local/json_text.hpp"

namespace tvl::providers::local {
namespace {

// Checked against the raw object, so 24 members pass and 25 fail even if some names turn out equal
// after trimming.
constexpr std::size_t kMaxHeaders = 24;
constexpr std::size_t kMaxHeaderValueChars = 4096;
constexpr double kDefaultTimeout = 600.0;

[[noreturn]] void forbid(const char* message) { throw LocalProviderError(LOCAL_ENDPOINT_FORBIDDEN, message); }
[[noreturn]] void bad_format() { forbid("本地服务地址格式无效。"); }

// The components of an address, split as RFC 3986 reads them.
struct UrlParts {
  std::string scheme;  // lower case; empty when there is none
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;
};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_ipv6_literal(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

UrlParts split_url(std::string url) {
  UrlParts parts;
  std::size_t colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
      static_cast<unsigned char>(url[0]) < 0x80) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) ok = ok && is_scheme_char(url[i]);
    if (ok) {
      parts.scheme = text::ascii_lower(url.substr(0, colon));
      url.erase(0, colon + 1);
    }
  }
  // Without "//" the netloc stays empty, so "http:localhost:80" later fails for want of a host and
  // port.
  if (url.rfind("//", 0) == 0) {
    std::size_t end = url.find_first_of("/?#", 2);
    if (end == std::string::npos) end = url.size();
    parts.netloc = url.substr(2, end - 2);
    url.erase(0, end);
    const bool open = parts.netloc.find('[') != std::string::npos;
    const bool close = parts.netloc.find(']') != std::string::npos;
    if (open != close) bad_format();
    if (open) {
      std::string bracketed = parts.netloc.substr(parts.netloc.find('[') + 1);
      bracketed = bracketed.substr(0, bracketed.find(']'));
      if (!is_ipv6_literal(bracketed)) bad_format();
    }
  }
  // The fragment is cut before the query because a "?" after "#" belongs to the fragment:
  // "/v1#a?b" has fragment "a?b" and no query. A bare "#" or "?" leaves an empty part and counts
  // as absent.
  if (auto hash = url.find('#'); hash != std::string::npos) {
    parts.fragment = url.substr(hash + 1);
    url.resize(hash);
  }
  if (auto q = url.find('?'); q != std::string::npos) {
    parts.query = url.substr(q + 1);
    url.resize(q);
  }
  parts.path = url;
  return parts;
}

struct Authority {
  std::string username;
  std::string password;
  std::string host;
  // Empty both when no port is given and when nothing follows the colon, as in "localhost:".
  std::optional<long> port;
};

Authority split_authority(const std::string& netloc) {
  Authority a;
  std::string hostinfo = netloc;
  // The last "@" ends the user part, so in "a@b@localhost:1" the host is localhost and the user
  // name is "a@b".
  if (auto at = netloc.rfind('@'); at != std::string::npos) {
    std::string userinfo = netloc.substr(0, at);
    hostinfo = netloc.substr(at + 1);
    auto c = userinfo.find(':');
    a.username = userinfo.substr(0, c);
    if (c != std::string::npos) a.password = userinfo.substr(c + 1);
  }
  std::string port;
  // "[::1]:8080" yields host "::1" and port "8080". The bracket must open the text, so nothing can
  // precede the literal.
  if (auto open = hostinfo.find('['); open != std::string::npos) {
    auto close = hostinfo.find(']', open);
    if (close == std::string::npos || open != 0) bad_format();
    a.host = hostinfo.substr(open + 1, close - open - 1);
    std::string rest = hostinfo.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') bad_format();  // nothing may stand between "]" and ":"
      port = rest.substr(1);
    }
  } else {
    // The first colon splits host from port. An unbracketed "::1" thus gives an empty host and
    // port ":1", which the digit test below refuses.
    auto c = hostinfo.find(':');
    a.host = hostinfo.substr(0, c);
    if (c != std::string::npos) port = hostinfo.substr(c + 1);
  }
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string::npos) bad_format();
    // Leading zeros go before the length test: "0008000" becomes "8000" and "000" becomes "0". At
    // most five digits then reach std::stol, so it cannot overflow, and the range test handles
    // 65536 to 99999.
    const std::size_t digits = port.find_first_not_of('0');
    const std::string significant = digits == std::string::npos ? "0" : port.substr(digits);
    if (significant.size() > 5) bad_format();
    long value = std::stol(significant);
    if (value > 65535) bad_format();
    a.port = value;
  }
  return a;
}

bool loopback_ipv4(const unsigned char* b) { return b[0] == 127; }

// Loopback IP literal (strict forms only: inet_pton never accepts "127.1",
// octal or hex parts).
std::optional<bool> ip_literal_loopback(const std::string& text) {
  // The result has three states: true for loopback, false for another IP address, and nullopt for
  // text that is no IP literal. Callers must check for nullopt before reading the value.
  unsigned char b4[4];
  if (::inet_pton(AF_INET, text.c_str(), b4) == 1) return loopback_ipv4(b4);
  unsigned char b6[16];
  if (::inet_pton(AF_INET6, text.c_str(), b6) == 1) {
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b6, kOne, 16) == 0) return true;
    if (std::memcmp(b6, kMapped, 12) == 0) return loopback_ipv4(b6 + 12);
    return false;
  }
  return std::nullopt;
}

std::string strip_trailing(std::string text, char c) {
  while (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

bool has_header_control(std::string_view value) {
  // The bytes are read as unsigned; as signed chars, UTF-8 bytes from 0x80 up would be negative
  // and count as controls.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Appends to `addresses` without clearing it, so the caller must pass an empty list. On failure
// the list is left untouched.
bool system_resolve(const std::string& host, const std::string& port, std::vector<std::string>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is always a number here, so no service-name lookup is wanted.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    char buf[NI_MAXHOST] = {0};
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      addresses.emplace_back(buf);
    } else {
      // An address that cannot be printed keeps its place in the list; dropping it would hide it
      // from the check in validate_loopback_url.
      addresses.emplace_back("");
    }
  }
  ::freeaddrinfo(found);
  return true;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  auto literal = ip_literal_loopback(std::string(host));
  return literal && *literal;
}

std::string validate_loopback_url(const Json* value, const HostResolver& resolve) {
  // Something given.
  const std::string url = text::strip(json_text_or(value, ""));
  if (url.empty()) forbid("请填写本地服务地址。");
  // No control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) forbid("本地服务地址包含无效控制字符。");
  }
  // Components and port (before the scheme test).
  UrlParts parts = split_url(url);
  Authority authority = split_authority(parts.netloc);
  // Scheme.
  if (parts.scheme != "http" && parts.scheme != "https") forbid("本地服务仅支持 HTTP 或 HTTPS。");
  // No credentials, query or fragment.
  if (!authority.username.empty() || !authority.password.empty() || !parts.query.empty() ||
      !parts.fragment.empty()) {
    forbid("本地服务地址不能包含账号、密码、查询参数或片段。");
  }
  // Host and explicit port.
  const std::string host = strip_trailing(text::lower(authority.host), '.');
  // The host is tested after its trailing dots are gone, so "." counts as empty.
  if (host.empty() || !authority.port) forbid("本地服务地址必须包含明确端口。");
  // Loopback names only; nothing else is looked up.
  if (!is_loopback_host(host)) forbid("为保护本机数据，当前版本只允许连接回环地址。");
  // Resolution.
  const std::string port = std::to_string(*authority.port);
  std::vector<std::string> addresses;
  // A failed lookup gets its own code, which lets callers tell an unreachable service from a
  // forbidden address.
  if (!resolve(host, port, addresses)) {
    throw LocalProviderError(LOCAL_ENDPOINT_UNREACHABLE, "无法解析本地服务地址。");
  }
  // Every resolved address is loopback.
  for (const auto& address : addresses) {
    // Drops an IPv6 zone suffix, so "::1%lo0" is judged as "::1"; without "%" the whole text is
    // used. One address outside loopback is enough to refuse the host.
    auto literal = ip_literal_loopback(address.substr(0, address.find('%')));
    if (!literal) forbid("本地服务地址解析结果无效。");
    if (!*literal) forbid("本地服务主机解析到了非回环地址，已拒绝连接。");
  }
  // Normalised form.
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return parts.scheme + "://" + shown_host + ":" + port + strip_trailing(parts.path, '/');
}

HeaderList validate_headers(const Json* raw) {
  if (!raw || raw->is_null() || (raw->is_string() && raw->get_ref<const std::string&>().empty())) return {};
  if (!raw->is_object() || raw->size() > kMaxHeaders) {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, "自定义请求头格式无效或数量过多。");
  }
  // Compiled once, on the first call. regex_match must cover the whole name, so an empty name or
  // one over 128 characters fails.
  static const std::regex kName("[!#$%&'*+.^_`|~0-9A-Za-z-]{1,128}");
  // Kept in lower case because they are compared with the lowered name; "Host" and "HOST" are both
  // caught.
  static const char* const kForbiddenNames[] = {"connection", "content-length", "host", "proxy-authorization",
                                                "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};
  HeaderList headers;
  for (auto it = raw->begin(); it != raw->end(); ++it) {
    const std::string name = text::strip(it.key());
    const std::string value = json_text_form(it.value());
    bool refused = !std::regex_match(name, kName);
    const std::string lower = text::ascii_lower(name);
    for (const char* forbidden : kForbiddenNames) refused = refused || lower == forbidden;
    refused = refused || value.find_first_of("\r\n") != std::string::npos || has_header_control(value) ||
              text::utf8_length(value) > kMaxHeaderValueChars;
    // The message names the header but not its value, which may hold a credential.
    if (refused) {
      throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH,
                               "自定义请求头 " + (name.empty() ? std::string("(空)") : name) + " 不安全或无效。");
    }
    // Trimming can make two keys equal. "X-A": 1, "X-B": 2, " X-A": 3 gives X-A: 3, then X-B: 2.
    // Names that differ only in case stay separate entries.
    bool replaced = false;
    for (auto& entry : headers) {
      if (entry.first == name) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced) headers.emplace_back(name, value);
  }
  return headers;
}

double bounded_timeout(const Json* value) {
  std::optional<double> seconds;
  if (value) {
    if (value->is_boolean()) {
      // Booleans count as numbers, and the clamp below lifts false from 0 to 1 second.
      seconds = value->get<bool>() ? 1.0 : 0.0;
    } else if (value->is_number()) {
      seconds = value->get<double>();
    } else if (value->is_string()) {
      seconds = num::parse_py_float(value->get_ref<const std::string&>());
    }
  }
  // This must precede the range tests: NaN would fail both comparisons and be returned, and
  // infinity would become 3600 instead of the default. Finite values are clamped, so 0.25 gives 1
  // and 7200 gives 3600.
  if (!seconds || !std::isfinite(*seconds)) return kDefaultTimeout;
  if (*seconds < 1.0) return 1.0;
  if (*seconds > 3600.0) return 3600.0;
  return *seconds;
}

}  // namespace tvl::providers::local
