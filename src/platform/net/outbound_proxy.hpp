#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolmar::platform::net {

// The HTTP proxy that connections to remote services go through.
struct OutboundProxy {
  std::string host;  // a name or an address, IPv6 without brackets
  std::uint16_t port = 3128;
};

// "http://host[:port]" (port 3128 when left out; IPv6 in brackets, a trailing
// "/" allowed). Empty text: no proxy. Anything else (another scheme, user
// information, a path, a bad port) throws std::invalid_argument naming what is
// wrong, never quoting the text, which may hold a password.
std::optional<OutboundProxy> parse_outbound_proxy(std::string_view url);

}  // namespace zolmar::platform::net
