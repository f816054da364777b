#include "platform/radius/client.hpp"

// GCC 12 wrongly reports Asio's coroutine frame allocator as a mismatched
// new/delete pair (GCC bug 109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <variant>

#include "platform/radius/packet_codec.hpp"

namespace zolmar::platform::radius {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

udp::endpoint server_endpoint(std::string_view address, std::uint16_t port) {
  boost::system::error_code error;
  auto ip = asio::ip::make_address(std::string(address), error);
  if (error)
    throw std::invalid_argument("not an IP address: '" + std::string(address) + "'");
  return {ip, port};
}

}  // namespace

Client::Client(asio::any_io_executor executor, std::string_view server_address, std::uint16_t port,
               std::string secret, const Dictionary& dictionary, std::chrono::duration<double> wait,
               int tries, bool require_message_authenticator)
    : executor_(std::move(executor)),
      server_(server_endpoint(server_address, port)),
      secret_(std::move(secret)),
      dictionary_(&dictionary),
      wait_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait)),
      tries_(std::max(tries, 1)),
      require_message_authenticator_(require_message_authenticator),
      next_identifier_(random_authenticator()[0]) {}

Packet Client::new_request() {
  return Packet(*dictionary_, ACCESS_REQUEST, next_identifier_++, random_authenticator(), secret_);
}

std::optional<Packet> Client::accepted_reply(std::string_view datagram,
                                             const Packet& request) const {
  if (datagram.size() < HEADER_SIZE ||
      static_cast<std::uint8_t>(datagram[1]) != request.identifier()) {
    return std::nullopt;
  }
  if (!verify_response_authenticator(datagram, request.authenticator(), request.secret())) {
    return std::nullopt;
  }
  switch (check_message_authenticator(datagram, request.secret(), request.authenticator())) {
    case MessageAuthenticatorCheck::Invalid:
      return std::nullopt;
    case MessageAuthenticatorCheck::Absent:
      if (require_message_authenticator_)
        return std::nullopt;
      break;
    case MessageAuthenticatorCheck::Valid:
      break;
  }
  try {
    return decode(datagram, request.secret(), *dictionary_);
  } catch (const PacketError&) {
    return std::nullopt;
  }
}

asio::awaitable<Packet> Client::send(Packet request) {
  using namespace asio::experimental::awaitable_operators;
  const std::string wire = encode_request(request, true);

  // Connected, so that only the server's datagrams arrive and an ICMP
  // port-unreachable shows up as connection_refused.
  udp::socket socket(executor_, server_.protocol());
  socket.connect(server_);
  asio::steady_timer timer(executor_);
  std::array<char, MAX_PACKET_SIZE> buffer;

  for (int attempt = 0; attempt < tries_; ++attempt) {
    auto [send_error, sent] =
        co_await socket.async_send(asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
    if (send_error && send_error != asio::error::connection_refused) {
      throw boost::system::system_error(send_error, "sending to the RADIUS server");
    }
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    for (;;) {
      timer.expires_at(deadline);
      auto outcome = co_await (
          socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 1)
        break;  // this try's wait is over
      auto [error, size] = std::get<0>(outcome);
      if (error == asio::error::connection_refused)
        continue;  // the datagram was lost
      if (error)
        throw boost::system::system_error(error, "receiving from the RADIUS server");
      if (auto reply = accepted_reply(std::string_view(buffer.data(), size), request)) {
        co_return std::move(*reply);
      }
    }
  }
  throw TimeoutError("no valid reply from RADIUS server " + server_.address().to_string() + ":" +
                     std::to_string(server_.port()) + " after " + std::to_string(tries_) +
                     (tries_ == 1 ? " try" : " tries"));
}

}  // namespace zolmar::platform::radius
