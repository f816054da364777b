#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/connect_attempt_error.hpp"

namespace zolmar::platform {

// The failures of a connection attempt over several addresses, added as
// each address fails, and the one that stands for them all: the first that
// was our own (descriptors, memory, an address this host cannot use: what
// classify_system_error calls local_resource) if any, else the last. A
// refusal by the next address says nothing about the one we could not even
// try, so the attempt as a whole must not pass for the peer's being away.
class ConnectFailures {
 public:
  void add(const boost::system::error_code& failure);
  boost::system::error_code overall() const;

 private:
  std::optional<boost::system::error_code> local_;
  boost::system::error_code last_;
};

// Opens a TCP connection to host:port (an IPv4/IPv6 address text or a name
// to resolve; every resolved address is tried in turn). Gives the connected
// socket, or throws ConnectAttemptError: loop_timeout when the whole attempt,
// name resolution included, takes longer than `timeout` (zero or less sets no
// limit of ours), otherwise the reason the system reported (of all addresses
// tried, as ConnectFailures says). Run it on the loop.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(
    boost::asio::any_io_executor executor, std::string host, std::uint16_t port,
    std::chrono::milliseconds timeout);

// The same over addresses already known (what `host` resolved to); `host`
// and `port` name the peer in the error.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(
    boost::asio::any_io_executor executor, std::vector<boost::asio::ip::tcp::endpoint> addresses,
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace zolmar::platform
