/*
 * Sends a single Status-Server packet over UDP and judges what comes back. run() builds and times
 * the line; exchange() resolves the host, opens the socket, sends the request and reads until an
 * answer counts or the wait is over. StatusServerExchange makes the request and later judges the
 * replies to it, so the same object has to serve both. Outcome and reason travel as a pair because
 * an answer can also earn a warning, which has a reason without being a failure. The configuration
 * is held by reference and must outlive the probe.
 */
#include "check/radius_probe.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <tuple>
#include <utility>

#include "check/status_server_exchange.hpp"
#include "platform/net/authority.hpp"
#include "platform/net/port_number.hpp"
#include "platform/no_throw.hpp"
#include "platform/radius/packet_codec.hpp"

namespace zolmar {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Whole seconds are shown as such, other waits in milliseconds: 3000 ms gives "3 s", while 2500
// ms, which truncates to 2 s and so differs, gives "2500 ms".
std::string seconds_text(std::chrono::milliseconds wait) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait);
  return whole == wait ? std::to_string(whole.count()) + " s"
                       : std::to_string(wait.count()) + " ms";
}

}  // namespace

RadiusProbe::RadiusProbe(asio::any_io_executor executor, std::string section_name,
                         const RadiusConfig& config, std::chrono::milliseconds wait)
    : executor_(std::move(executor)),
      section_name_(std::move(section_name)),
      config_(config),
      wait_(wait) {}

asio::awaitable<CheckLine> RadiusProbe::run() {
  const auto began = std::chrono::steady_clock::now();
  CheckLine line;
  line.subject = "RADIUS source " + section_name_ + " (" +
                 platform::net::authority_text(config_.host, config_.port) + ", Status-Server)";
  // The outcome comes with the reason here and is not derived from it, or a warning would turn
  // into a failure.
  std::tie(line.outcome, line.reason) = co_await exchange();
  line.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  co_return line;
}

asio::awaitable<std::pair<CheckOutcome, std::string>> RadiusProbe::exchange() {
  const auto fail = [](std::string reason) {
    return std::pair(CheckOutcome::fail, std::move(reason));
  };
  using namespace asio::experimental::awaitable_operators;
  if (!platform::net::is_port_number(config_.port))
    co_return fail("PORT " + std::to_string(config_.port) + " is not a port number");
  // The check above keeps this cast from wrapping a number beyond 65535 to some other port.
  const auto port = static_cast<std::uint16_t>(config_.port);

  // Name resolution: SERVER_IP may be a host name.
  udp::resolver resolver(executor_);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(config_.host, std::to_string(port), platform::NO_THROW);
  if (resolve_error || endpoints.empty())
    co_return fail("cannot resolve " + config_.host + ": " + resolve_error.message());

  udp::socket socket(executor_);
  boost::system::error_code ec;
  // Only the first resolved address is tried; a name with several addresses is not probed on the
  // others.
  const udp::endpoint server = endpoints.begin()->endpoint();
  socket.open(server.protocol(), ec);
  // Connecting a UDP socket sends nothing. It limits receiving to packets from this address and
  // port, and lets the system report an ICMP port-unreachable as an error on the socket.
  if (!ec)
    socket.connect(server, ec);
  if (ec)
    co_return fail("cannot open a UDP socket to the server: " + ec.message());

  // Identifier and authenticator are drawn anew for each probe, so a late answer to an earlier one
  // is not taken for the answer to this request.
  std::uint8_t identifier = 0;
  RAND_bytes(&identifier, 1);
  const StatusServerExchange exchange(*config_.dictionary, config_.secret, identifier,
                                      platform::radius::random_authenticator());
  const std::string request = exchange.request();
  if (auto [send_error, sent] =
          co_await socket.async_send(asio::buffer(request), platform::NO_THROW);
      send_error)
    co_return fail("cannot send: " + send_error.message());

  // Started once, outside the loop: packets that are not ours do not prolong the wait.
  asio::steady_timer deadline(executor_, wait_);
  std::array<char, platform::radius::MAX_PACKET_SIZE> buffer{};
  for (;;) {
    // Whichever finishes first cancels the other. Index 0 is the receive and index 1 the timer.
    auto outcome = co_await (socket.async_receive(asio::buffer(buffer), platform::NO_THROW) ||
                             deadline.async_wait(platform::NO_THROW));
    if (outcome.index() == 1) {
      co_return fail("no answer to Status-Server within " + seconds_text(wait_) +
                     ": the server may be down, may not answer Status-Server, or may not know this "
                     "proxy or its shared secret; an Access-Request probe is not sent");
    }
    auto [receive_error, size] = std::get<0>(outcome);
    // The refusal shows up on receiving, as the ICMP message can only come back after the packet
    // was sent.
    if (receive_error == asio::error::connection_refused)
      co_return fail("nothing listens on " + platform::net::authority_text(config_.host, port) +
                     " (ICMP port unreachable)");
    if (receive_error)
      co_return fail("receiving failed: " + receive_error.message());
    switch (exchange.judge(std::string_view(buffer.data(), size))) {
      case StatusServerExchange::Verdict::not_ours:
        // This continues the for loop, not the switch: the stray packet is dropped and the next
        // one awaited.
        continue;
      case StatusServerExchange::Verdict::alive:
        co_return std::pair(CheckOutcome::ok, std::string());
      case StatusServerExchange::Verdict::wrong_secret:
        co_return fail("the answer does not verify with SECRET: wrong shared secret?");
      case StatusServerExchange::Verdict::unsigned_answer:
        // Alive and sharing our secret (the Response Authenticator
        // verifies), but short of what RFC 5997 asks of the answer.
        co_return std::pair(CheckOutcome::warn,
                            std::string("the server answers, but without Message-Authenticator"));
      case StatusServerExchange::Verdict::unexpected_code:
        // The first byte of a RADIUS packet is its code. Where char is signed, a code of 200 would
        // print as -56 without the cast.
        co_return fail("answered with code " +
                       std::to_string(static_cast<unsigned char>(buffer[0])) +
                       " instead of Access-Accept");
    }
  }
}

}  // namespace zolmar
