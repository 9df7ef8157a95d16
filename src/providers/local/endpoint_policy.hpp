#pragma once
// Where local-provider requests may go and how they may look.
//
// validate_loopback_url turns the envelope's `base_url` into a normalised
// "scheme://host:port[/path]" that names a loopback host with an explicit
// port, and whose every resolved address is loopback. Only "localhost" and
// loopback IP literals (127.0.0.0/8 in strict dotted-decimal form, ::1,
// ::ffff:127.x.y.z) pass; no other name is ever looked up.
//
// validate_headers admits custom request headers that cannot take over the
// connection; bounded_timeout bounds the request time-out to 1..3600 s.
//
// Failures are LocalProviderErrors built from a code and a message alone: the
// refused address, value or resolved address is never shown. Main thread
// (name resolution blocks).
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::providers::local {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Resolves host and port for stream sockets of any family; returns the
// numeric address texts in resolver order, or false when resolution fails.
using HostResolver = std::function<bool(const std::string& host, const std::string& port,
                                        std::vector<std::string>& addresses)>;

// The operating system's resolver (getaddrinfo, numeric address texts).
bool system_resolve(const std::string& host, const std::string& port, std::vector<std::string>& addresses);

// Whether a host (lower case, without brackets) is "localhost" or a loopback
// IP literal.
bool is_loopback_host(std::string_view host);

// `value`: the envelope's value (nullptr when absent).
std::string validate_loopback_url(const Json* value, const HostResolver& resolve = system_resolve);

// `raw`: the envelope's value (nullptr when absent). In the given order;
// equal trimmed names keep the first position and the later value.
HeaderList validate_headers(const Json* raw);

// Never fails: 600 for absent or unreadable values.
double bounded_timeout(const Json* value);

}  // namespace tvl::providers::local
