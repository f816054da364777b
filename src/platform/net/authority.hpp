#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolmar::platform::net {

// The host and port of a URL's authority ("host", "host:port", "[v6]:port").
struct Authority {
  std::string host;  // without brackets: for resolving and certificate checks
  std::optional<std::uint16_t> port;
};

// Splits an authority. Throws std::invalid_argument naming what is wrong: no
// host, user information (never echoed: it may hold a password), an
// unterminated IPv6 address, or a port that is not 1 to 65535.
Authority parse_authority(std::string_view authority);

// "host:port", with an IPv6 address in brackets: the form of a Host header
// and of a CONNECT target.
std::string authority_text(std::string_view host, std::uint16_t port);

// True when `host` is an IPv4 or IPv6 address rather than a name.
bool is_ip_address(std::string_view host);

}  // namespace zolmar::platform::net
