#include "check/listener_probe.hpp"
#include "platform/net/port_number.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>

namespace zolmar {

namespace asio = boost::asio;

CheckLine probe_listener(const asio::any_io_executor& executor, const ServerConfig& server) {
  const auto began = std::chrono::steady_clock::now();
  CheckLine line;
  line.subject = "listener " + server.name;
  const auto finish = [&](std::string reason) {
    line.outcome = reason.empty() ? CheckOutcome::ok : CheckOutcome::fail;
    line.reason = std::move(reason);
    line.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    return line;
  };
  // 0: a port the system picks
  if (server.port != 0 && !platform::net::is_port_number(server.port))
    return finish("PORT " + std::to_string(server.port) + " is not a port number");
  boost::system::error_code ec;
  // The listeners take IPv4 addresses; "" is every local address.
  const auto address = server.host.empty() ? asio::ip::address_v4::any()
                                           : asio::ip::make_address_v4(server.host, ec);
  if (ec)
    return finish("IP " + server.host + " is not an IPv4 address");
  const bool tls = server.transport == ListenerTransport::tls;
  const char* kind = tls ? "TCP" : "UDP";
  const auto port = static_cast<std::uint16_t>(server.port);
  if (tls) {
    // As a listening server binds: a port left in TIME_WAIT is free.
    asio::ip::tcp::acceptor acceptor(executor);
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (!ec)
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
      acceptor.bind(asio::ip::tcp::endpoint(address, port), ec);
  } else {
    asio::ip::udp::socket socket(executor);
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec)
      socket.bind(asio::ip::udp::endpoint(address, port), ec);
  }
  if (ec == asio::error::address_in_use)
    return finish(std::string(kind) + " port " + std::to_string(server.port) +
                  " is already in use (is the proxy already running?)");
  if (ec == asio::error::access_denied)
    return finish(std::string("binding ") + kind + " port " + std::to_string(server.port) +
                  " is not permitted to this user (ports below 1024 need root)");
  if (ec == boost::system::errc::address_not_available)
    return finish("IP " + server.host + " is not an address of this machine");
  if (ec)
    return finish(std::string("cannot bind ") + kind + " port " + std::to_string(server.port) +
                  ": " + ec.message());
  return finish("");
}

}  // namespace zolmar
