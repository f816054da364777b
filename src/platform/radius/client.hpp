#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/named_error.hpp"
#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"

namespace zolmar::platform::radius {

// No valid reply came from the server after the last try.
using TimeoutError = NamedErrorOf<"TimeoutError">;

// The requesting side of RADIUS exchanges with one server. Exchanges share
// a few UDP sockets, each connected to the server, opened as the load asks
// (never more than `max_sockets`) and closed when their last exchange ends;
// each exchange holds a (socket,
// identifier) pair of its own until it ends, so replies are told apart by the
// socket they arrive on and their identifier, and the process holds a fixed
// number of descriptors whatever the load. One client serves every exchange
// with its server. Must be used on its executor's thread, and must outlive
// the exchanges it runs (as must the dictionary).
class Client {
 public:
  static constexpr std::size_t MAX_SOCKETS = 16;

  // `server_address` is an IPv4 or IPv6 address (std::invalid_argument
  // otherwise). Each try waits `wait` for a valid reply; `tries` is at least 1.
  // With `require_message_authenticator`, replies without one are dropped.
  Client(boost::asio::any_io_executor executor, std::string_view server_address, std::uint16_t port,
         std::string secret, const Dictionary& dictionary, std::chrono::duration<double> wait,
         int tries, bool require_message_authenticator = false,
         std::size_t max_sockets = MAX_SOCKETS);
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // An Access-Request with a fresh identifier, a random Request
  // Authenticator and the client's secret.
  Packet new_request();

  // Sends the request with its Request Authenticator, secret and attributes,
  // a Message-Authenticator put first (computed anew), under the request's
  // identifier when that is free on a socket and another free one otherwise,
  // and waits for the reply to that pair whose Response Authenticator and
  // Message-Authenticator, if any, verify. Other datagrams, malformed replies
  // and ICMP port-unreachable reports count as nothing arrived. Sends the
  // same datagram again after each wait until the tries are used up, then
  // fails with TimeoutError. When every pair is taken, it waits for one, and
  // the whole exchange then takes no longer than `tries` waits. The reply
  // carries the request's identifier, whichever one travelled. A socket that
  // fails otherwise is closed (a new one opens when needed) and the exchanges
  // on it fail with boost::system::system_error.
  boost::asio::awaitable<Packet> send(Packet request);

  const boost::asio::ip::udp::endpoint& server() const;

  // The sockets open now.
  std::size_t open_sockets() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace zolmar::platform::radius
