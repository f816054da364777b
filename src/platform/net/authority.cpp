/*
 * Splits an authority into host and optional port, and tells literal addresses from names. A
 * leading bracket selects the IPv6 form, whose colons belong to the address; otherwise the first
 * colon ends the host. Both forms share the final host and port checks.
 */
#include "platform/net/authority.hpp"

#include <boost/asio/ip/address.hpp>

#include <stdexcept>

#include "platform/net/port_number.hpp"

namespace zolmar::platform::net {

Authority parse_authority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos)
    throw std::invalid_argument("user information is not supported");
  Authority parsed;
  std::string_view port;
  // Keeps "host:" apart from "host": the former still has its empty port text parsed.
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      throw std::invalid_argument("unterminated IPv6 address");
    // For "[::1]:8080", close is 4, the host is ::1 and the port text is 8080.
    parsed.host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        throw std::invalid_argument("junk after the IPv6 address");
      port = after.substr(1);
      has_port = true;
    }
    // Empty brackets fall through to the "no host" error below.
    if (!parsed.host.empty() && !is_ip_address(parsed.host))
      throw std::invalid_argument("invalid IPv6 address");
  } else {
    const auto colon = authority.find(':');
    // Without a colon the count is npos, which takes the whole text.
    parsed.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (parsed.host.empty())
    throw std::invalid_argument("no host");
  if (has_port) {
    parsed.port = parse_port_digits(port);
    if (!parsed.port || !is_port_number(*parsed.port))
      throw std::invalid_argument("invalid port");
  }
  return parsed;
}

bool is_ip_address(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace zolmar::platform::net
