#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <string>

namespace zolmar::platform {

// Where a listener binds: an IPv4 address ("" stands for every address) and
// "host:port" as the refusals name it.
struct ListenAddress {
  boost::asio::ip::address_v4 address;
  std::string where;
};

// Throws CannotListenError when `host` is neither empty nor an IPv4 address.
ListenAddress listen_address(const std::string& host, std::uint16_t port);

}  // namespace zolmar::platform
