/*
 * Tests whether listening addresses are free by really binding them and closing the socket again.
 * Both probes follow one path: check the configured values, bind, turn the error code into words
 * with bind_failure() and make the line with finished(). An empty reason stands for success
 * throughout. Nothing here suspends, so each probe is an ordinary call that returns its finished
 * line. The TLS files are looked at last, and only if the port could be bound.
 */
#include "check/listener_probe.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <chrono>
#include <optional>

#include "platform/listen_address.hpp"
#include "platform/net/port_number.hpp"
#include "platform/net/tls_server_context.hpp"
#include "platform/udp_port.hpp"

namespace zolmar {

namespace asio = boost::asio;

namespace {

// A probe line timed from `began`: OK without a reason, FAIL with one.
CheckLine finished(std::string subject, std::string reason,
                   std::chrono::steady_clock::time_point began) {
  CheckLine line;
  line.subject = std::move(subject);
  line.outcome = reason.empty() ? CheckOutcome::ok : CheckOutcome::fail;
  line.reason = std::move(reason);
  line.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  return line;
}

// Binds a TCP port as a listening server does (a port left in TIME_WAIT is
// free) and lets it go.
boost::system::error_code bind_tcp(const asio::any_io_executor& executor,
                                   const asio::ip::tcp::endpoint& endpoint,
                                   bool dual_stack = false) {
  // Each step runs only while `ec` is clear, so the first error is the one returned. Both options
  // are set before bind, where they take effect. The acceptor never listens, and its destructor
  // closes the socket on return, which frees the port.
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && dual_stack)
    acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec)
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  return ec;
}

// Why `kind` port `port` of `host` could not be bound; "" when it could.
std::string bind_failure(const boost::system::error_code& ec, const char* kind, std::int64_t port,
                         const std::string& host) {
  // The three common causes get a hint at the remedy; anything else gets the system's own message.
  if (!ec)
    return {};
  if (ec == asio::error::address_in_use)
    return std::string(kind) + " port " + std::to_string(port) +
           " is already in use (is the proxy already running?)";
  if (ec == asio::error::access_denied)
    return std::string("binding ") + kind + " port " + std::to_string(port) +
           " is not permitted to this user (ports below 1024 need root)";
  if (ec == boost::system::errc::address_not_available)
    return "IP " + host + " is not an address of this machine";
  return std::string("cannot bind ") + kind + " port " + std::to_string(port) + ": " + ec.message();
}

}  // namespace

CheckLine probe_listener(const asio::any_io_executor& executor, const ServerConfig& server) {
  const auto began = std::chrono::steady_clock::now();
  const std::string subject = "listener " + server.name;
  // 0: a port the system picks
  if (server.port != 0 && !platform::net::is_port_number(server.port))
    return finished(subject, "PORT " + std::to_string(server.port) + " is not a port number",
                    began);
  boost::system::error_code ec;
  // The range check above has to come before this cast, which keeps just the low 16 bits: 67348
  // would turn into 1812 and the wrong port would be tested.
  const auto port = static_cast<std::uint16_t>(server.port);
  std::optional<platform::ListenAddress> at;
  try {
    // As the listeners bind: "" is every IPv4 address, "::" both families.
    at = platform::listen_address(server.host, port);
  } catch (const platform::CannotListenError&) {
    return finished(subject, "IP " + server.host + " is not an IPv4 or IPv6 address", began);
  }
  const bool tls = server.transport == ListenerTransport::tls;
  if (tls) {
    ec = bind_tcp(executor, asio::ip::tcp::endpoint(at->address, port), at->dual_stack());
  } else {
    // No reuse_address here, unlike TCP: on UDP, systems such as Linux let two sockets that both
    // set it share a port, so a port in use could look free. The socket closes at the end of this
    // block.
    asio::ip::udp::socket socket(executor);
    socket.open(at->address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (!ec && at->dual_stack())
      socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
      socket.bind(asio::ip::udp::endpoint(at->address, port), ec);
  }
  // A bind error is kept as the reason and the files are then not examined, so a line names one
  // cause at a time.
  std::string reason = bind_failure(ec, tls ? "TCP" : "UDP", server.port, server.host);
  if (reason.empty() && tls) {
    try {
      // The context is built for its errors alone and dropped at once. Unreadable or unfit files
      // raise TlsSetupError, whose text becomes the reason.
      const TlsListenerConfig& files = server.tls;
      (void)platform::net::make_tls_server_context(
          {files.cert_file, files.key_file, files.client_ca_file, files.client_names});
    } catch (const platform::net::TlsSetupError& error) {
      reason = error.what();
    }
  }
  return finished(subject, std::move(reason), began);
}

CheckLine probe_metrics_address(const asio::any_io_executor& executor,
                                const platform::net::Authority& address) {
  const auto began = std::chrono::steady_clock::now();
  // A missing port is shown as 0 in the subject; the check below then fails the line.
  const std::string subject =
      "metrics endpoint " + platform::net::authority_text(address.host, address.port.value_or(0));
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  // make_address() takes literal addresses only, so a host name such as "localhost" fails here
  // instead of being resolved.
  if (ec || !address.port)
    return finished(subject, "METRICS_ADDRESS is not an IP address and a port", began);
  ec = bind_tcp(executor, asio::ip::tcp::endpoint(ip, *address.port));
  return finished(subject, bind_failure(ec, "TCP", *address.port, address.host), began);
}

}  // namespace zolmar
