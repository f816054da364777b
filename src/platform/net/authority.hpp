#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/authority_text.hpp"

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

// The other way round from parse_authority; it lives in platform, whose
// listeners name their addresses with it too.
using platform::authority_text;

// True when `host` is an IPv4 or IPv6 address rather than a name.
bool is_ip_address(std::string_view host);

}  // namespace zolmar::platform::net
