#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace zolmar::platform {

// Where a listener binds: an IPv4 or IPv6 address ("" stands for every IPv4
// address) and "host:port" as the refusals name it ("[v6]:port").
struct ListenAddress {
  boost::asio::ip::address address;
  std::string where;

  // "::": the one socket takes IPv4 senders as well (IPV6_V6ONLY off); they
  // arrive as IPv4-mapped addresses, which the listeners normalise.
  bool dual_stack() const { return address.is_v6() && address.is_unspecified(); }
};

// Throws CannotListenError when `host` is neither empty nor an IPv4 or IPv6
// address.
ListenAddress listen_address(const std::string& host, std::uint16_t port);

}  // namespace zolmar::platform
