#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/named_error.hpp"
#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"

namespace zolmar::platform::radius {

// No valid reply came from the server after the last try.
class TimeoutError : public std::runtime_error, public NamedError {
 public:
  explicit TimeoutError(const std::string& message) : std::runtime_error(message) {}
  std::string_view kind() const noexcept override { return "TimeoutError"; }
};

// The requesting side of a RADIUS exchange with one server. Each exchange
// has its own UDP socket, connected to the server, so exchanges running at
// the same time never mix up their replies even when they share an
// identifier. Must be used on its executor's thread, and must outlive the
// exchanges it runs (as must the dictionary).
class Client {
 public:
  // `server_address` is an IPv4 or IPv6 address (std::invalid_argument
  // otherwise). Each try waits `wait` for a valid reply; `tries` is at least 1.
  // With `require_message_authenticator`, replies without one are dropped.
  Client(boost::asio::any_io_executor executor, std::string_view server_address, std::uint16_t port,
         std::string secret, const Dictionary& dictionary, std::chrono::duration<double> wait,
         int tries, bool require_message_authenticator = false);

  // An Access-Request with a fresh identifier, a random Request
  // Authenticator and the client's secret.
  Packet new_request();

  // Sends the request with its own identifier, Request Authenticator, secret
  // and attributes, a Message-Authenticator put first (computed anew), and
  // waits for the reply with that identifier whose Response Authenticator and
  // Message-Authenticator, if any, verify. Other datagrams, malformed replies
  // and ICMP port-unreachable reports count as nothing arrived. Sends again
  // after each wait until the tries are used up, then fails with TimeoutError.
  // Socket failures other than those pass through as boost::system::system_error.
  boost::asio::awaitable<Packet> send(Packet request);

  const boost::asio::ip::udp::endpoint& server() const { return server_; }

 private:
  std::optional<Packet> accepted_reply(std::string_view datagram, const Packet& request) const;

  boost::asio::any_io_executor executor_;
  boost::asio::ip::udp::endpoint server_;
  std::string secret_;
  const Dictionary* dictionary_;
  std::chrono::steady_clock::duration wait_;
  int tries_;
  bool require_message_authenticator_;
  std::uint8_t next_identifier_;
};

}  // namespace zolmar::platform::radius
