/*
 * Opens a TCP connection to a host, either directly or through a proxy that is asked with CONNECT
 * to tunnel to it. connect_via fixes one deadline and runs the steps in order: open_tcp connects,
 * ask_for_tunnel sends the request and reads the answer under run_within, and check_tunnel_answer
 * decides on the head that was read. ask_for_tunnel hands its error back as a value, which
 * connect_via turns into an OutboundConnectError, while the other two throw that type themselves.
 * The flag for a time limit is set in just two places: for a loop timeout while connecting and for
 * a tunnel exchange that outlasts the deadline.
 */
#include "platform/net/connect_via.hpp"
#include "platform/no_throw.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/connect_tcp.hpp"
#include "platform/net/authority.hpp"
#include "platform/net/stream_failure.hpp"
#include "platform/run_within.hpp"

namespace zolmar::platform::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Rounds up: 2.3 ms left gives 3, and a deadline that passed 5 ms ago gives 1, so a step that
// starts late still gets a very short limit.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  // Never zero: to connect_tcp a limit of 0 means none at all.
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The TCP step, its failures turned into ours.
asio::awaitable<tcp::socket> open_tcp(asio::any_io_executor executor, const std::string& host,
                                      std::uint16_t port, std::chrono::milliseconds timeout,
                                      std::string_view role) {
  // Keeps the failure past the first handler, so the text prefix is built once for all the
  // handlers below. On success the coroutine has already returned.
  std::exception_ptr failure;
  try {
    co_return co_await connect_tcp(executor, host, port, timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  // The connect error's own text names host and port.
  const std::string what = role.empty() ? "" : std::string(role) + ": ";
  // Rethrown only to sort it by type; an exception that matches none of these handlers leaves as
  // it came.
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectAttemptError& error) {
    // Just loop_timeout passes true for timed out; the other reasons pass false, whatever their
    // error code says.
    switch (error.reason()) {
      case ConnectFailure::loop_timeout:
        throw OutboundConnectError(TransportFailure::unreachable, true, what + error.what());
      case ConnectFailure::resolve:
        throw OutboundConnectError(classify_resolve_error(error.code()), false,
                                   what + error.what());
      default:
        throw OutboundConnectError(classify_system_error(error.code()), false, what + error.what());
    }
  } catch (const std::bad_alloc&) {
    throw OutboundConnectError(TransportFailure::local_resource, false, what + "out of memory");
  } catch (const boost::system::system_error& error) {
    throw OutboundConnectError(classify_system_error(error.code()), false, what + error.what());
  }
}

// CONNECT, then the proxy's answer head into `answer`; gives why it failed.
asio::awaitable<boost::system::error_code> ask_for_tunnel(tcp::socket& socket, std::string& answer,
                                                          const std::string& target) {
  // A named local, because asio::buffer only points at its bytes: the text has to live in the
  // coroutine frame until the write is done.
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), NO_THROW);
  if (write_error)
    co_return write_error;
  // The read can take in bytes beyond the empty line, and these stay in `answer` for the caller to
  // look at. If the buffer reaches its limit without an empty line, the error is not_found.
  auto [read_error, read] = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(answer, MAX_TUNNEL_ANSWER_BYTES), "\r\n\r\n", NO_THROW);
  co_return read_error;
}

// Decides on the proxy's answer head (complete, up to its empty line).
void check_tunnel_answer(std::string_view head, bool more_after_head, const std::string& what) {
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body: the tunnel follows
  boost::system::error_code ec;
  // The head is given whole, so a parser that still waits for more header afterwards counts as
  // malformed, just like a parse error.
  parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) {
    throw OutboundConnectError(TransportFailure::protocol, false,
                               what + "malformed answer from the proxy");
  }
  const unsigned status = parser.get().result_int();
  const std::string status_text = " (HTTP " + std::to_string(status) + ")";
  if (status >= 200 && status < 300) {
    // The server speaks only after our TLS hello: bytes here are not its.
    if (more_after_head) {
      throw OutboundConnectError(TransportFailure::protocol, false,
                                 what + "the proxy sent data after opening the tunnel");
    }
    return;
  }
  if (status == 502 || status == 503 || status == 504) {
    throw OutboundConnectError(TransportFailure::unreachable, false,
                               what + "the proxy could not reach the host" + status_text);
  }
  throw OutboundConnectError(TransportFailure::protocol, false,
                             what + "the proxy refused the tunnel" + status_text);
}

}  // namespace

asio::awaitable<tcp::socket> connect_via(asio::any_io_executor executor,
                                         const std::optional<OutboundProxy>& proxy,
                                         std::string host, std::uint16_t port,
                                         std::chrono::milliseconds timeout) {
  // Shared by all steps: of 5000 ms, a proxy that takes 1200 ms to reach leaves 3800 ms for the
  // tunnel exchange.
  const auto deadline = Clock::now() + timeout;
  if (!proxy)
    co_return co_await open_tcp(executor, host, port, left_until(deadline), "");

  const OutboundProxy& via = *proxy;  // the caller's may go while we wait
  tcp::socket socket =
      co_await open_tcp(executor, via.host, via.port, left_until(deadline), "outbound proxy");
  const std::string target = authority_text(host, port);
  const std::string what = "tunnel to " + target + " through outbound proxy " +
                           authority_text(via.host, via.port) + ": ";
  std::string answer;
  // Has no value when the deadline came first, otherwise the error code of the exchange, which may
  // mean success. Closing the socket makes a pending read or write end. The inner coroutine uses
  // socket, answer and target by reference, and all three live in this frame.
  const auto failure =
      co_await run_within(deadline, ask_for_tunnel(socket, answer, target), [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
      });
  // Tests the optional, not the code inside it: `!*failure` would mean success.
  if (!failure) {
    throw OutboundConnectError(
        TransportFailure::unreachable, true,
        what + "no answer within " + std::to_string(timeout.count()) + " ms");
  }
  // Has to come before the general test below, which would otherwise class an overlong head as a
  // stream error.
  if (*failure == asio::error::not_found) {
    throw OutboundConnectError(
        TransportFailure::protocol, false,
        what + "answer head longer than " + std::to_string(MAX_TUNNEL_ANSWER_BYTES) + " bytes");
  }
  if (*failure) {
    throw OutboundConnectError(classify_stream_error(*failure), false, what + failure->message());
  }
  // The find cannot miss, since the read succeeds only once the empty line is in. For "HTTP/1.1
  // 200 OK" and its empty line it gives 15, so head_end is 19; an answer of 20 bytes has one byte
  // too many.
  const auto head_end = answer.find("\r\n\r\n") + 4;
  check_tunnel_answer(std::string_view(answer).substr(0, head_end), answer.size() > head_end, what);
  co_return std::move(socket);
}

}  // namespace zolmar::platform::net
