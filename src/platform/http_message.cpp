// Requests and responses as values (declared in platform/http.hpp): the URL
// with its query encoded as an HTML form would, the headers as sent, a JSON
// body, a response's headers and JSON.
#include <algorithm>

#include "platform/http.hpp"
#include "platform/http_detail.hpp"
#include "platform/text.hpp"

namespace tvl::http {
namespace {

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

}  // namespace

namespace detail {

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

}  // namespace detail

void Request::set_json(const Json& value) {
  pyjson::DumpOptions options;
  options.ensure_ascii = true;
  body = pyjson::dumps(value, options);
  if (!detail::has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
}

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (text::iequals_ascii(h.first, name)) return h.second;
  return "";
}

Json Response::json() const { return pyjson::loads(body); }

std::string url_encode(std::string_view text) { return percent_encode(text, false); }

}  // namespace tvl::http
