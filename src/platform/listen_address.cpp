/*
 * Turns a host and port into the address to bind, building the printable form first so that a
 * refusal can name it.
 */
#include "platform/listen_address.hpp"

#include <boost/system/error_code.hpp>

#include "platform/authority_text.hpp"
#include "platform/udp_port.hpp"

namespace zolmar::platform {

ListenAddress listen_address(const std::string& host, std::uint16_t port) {
  ListenAddress listen{boost::asio::ip::address_v4::any(),
                       authority_text(host.empty() ? "0.0.0.0" : host, port)};
  if (host.empty())
    return listen;
  // Not normalised: "::ffff:192.0.2.1" binds as written.
  boost::system::error_code ec;
  listen.address = boost::asio::ip::make_address(host, ec);
  // A host name such as "localhost" ends here too, since nothing is resolved.
  if (ec)
    throw CannotListenError("Couldn't listen on " + listen.where + ": not an IP address");
  return listen;
}

}  // namespace zolmar::platform
