#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/net/outbound_connect_error.hpp"
#include "platform/net/outbound_proxy.hpp"

namespace zolmar::platform::net {

// Longest answer head to a CONNECT that is read; a longer one is refused.
inline constexpr std::size_t MAX_TUNNEL_ANSWER_BYTES = 8 * 1024;

// A TCP connection to host:port, directly when `proxy` is empty, otherwise a
// tunnel through it ("CONNECT host:port HTTP/1.1"; any 2xx opens it). The
// socket is handed over with nothing read past the proxy's answer, so the
// caller may start TLS on it. `timeout` covers everything: connecting, the
// request and the proxy's answer. Throws OutboundConnectError:
//   unreachable     the proxy or the host cannot be reached, the time ran out
//                   (timed_out()), or the proxy answered 502, 503 or 504 (it
//                   could not reach the host);
//   local_resource  descriptors or memory of our own ran out;
//   protocol        the proxy refused (407 or any other status) or its answer
//                   was malformed or longer than MAX_TUNNEL_ANSWER_BYTES.
// Run it on the loop.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_via(
    boost::asio::any_io_executor executor, const std::optional<OutboundProxy>& proxy,
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace zolmar::platform::net
