#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/connect_attempt_error.hpp"

namespace zolmar::platform {

// Opens a TCP connection to host:port (an IPv4/IPv6 address text or a name
// to resolve; every resolved address is tried in turn). Gives the connected
// socket, or throws ConnectAttemptError: kLoopTimeout when the whole attempt,
// name resolution included, takes longer than `timeout` (zero or less sets no
// limit of ours), otherwise the reason the system reported.
// Run it on the loop.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(
    boost::asio::any_io_executor executor, std::string host, std::uint16_t port,
    std::chrono::milliseconds timeout);

}  // namespace zolmar::platform
