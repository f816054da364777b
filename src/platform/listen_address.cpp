#include "platform/listen_address.hpp"

#include <boost/system/error_code.hpp>

#include "platform/udp_port.hpp"

namespace zolmar::platform {

ListenAddress listen_address(const std::string& host, std::uint16_t port) {
  ListenAddress listen{boost::asio::ip::address_v4::any(),
                       (host.empty() ? std::string("0.0.0.0") : host) + ":" + std::to_string(port)};
  if (host.empty())
    return listen;
  boost::system::error_code ec;
  listen.address = boost::asio::ip::make_address_v4(host, ec);
  if (ec)
    throw CannotListenError("Couldn't listen on " + listen.where + ": not an IPv4 address");
  return listen;
}

}  // namespace zolmar::platform
