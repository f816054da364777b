#include "platform/radius/client.hpp"
#include "platform/no_throw.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <exception>
#include <unordered_map>
#include <vector>

#include "platform/radius/exchange_table.hpp"
#include "platform/radius/packet_codec.hpp"

namespace zolmar::platform::radius {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using ExchangeId = ExchangeTable::ExchangeId;

udp::endpoint server_endpoint(std::string_view address, std::uint16_t port) {
  boost::system::error_code error;
  auto ip = asio::ip::make_address(std::string(address), error);
  if (error)
    throw std::invalid_argument("not an IP address: '" + std::string(address) + "'");
  return {ip, port};
}

// One socket shared by exchanges, and its receive loop's buffer. The loop
// holds it, so it stays valid for the loop after the client let it go.
struct Channel {
  explicit Channel(const asio::any_io_executor& executor) : socket(executor) {}
  udp::socket socket;
  bool closed = false;
  std::array<char, MAX_PACKET_SIZE> buffer;
};

// What one exchange learns from the receive loops and from other exchanges
// while it waits on its timer; whoever sets a field cancels the timer.
struct Exchange {
  Exchange(const asio::any_io_executor& executor, const Packet& sent)
      : request(&sent), timer(executor) {}
  const Packet* request;
  asio::steady_timer timer;
  std::optional<ExchangeTable::Slot> slot;
  std::optional<Packet> reply;
  std::exception_ptr failure;
};

}  // namespace

struct Client::Core : std::enable_shared_from_this<Client::Core> {
  Core(asio::any_io_executor executor, udp::endpoint server, std::string secret,
       const Dictionary& dictionary, Clock::duration wait, int tries,
       bool require_message_authenticator, std::size_t max_sockets)
      : executor(std::move(executor)),
        server(server),
        secret(std::move(secret)),
        dictionary(&dictionary),
        wait(wait),
        tries(tries),
        require_message_authenticator(require_message_authenticator),
        next_identifier(random_authenticator()[0]),
        table(max_sockets),
        sockets(table.max_sockets()) {}

  ~Core() {
    for (auto& channel : sockets) {
      if (channel)
        close(*channel);
    }
  }

  static void close(Channel& channel) {
    channel.closed = true;
    boost::system::error_code ignored;
    channel.socket.close(ignored);
  }

  std::optional<Packet> accepted_reply(std::string_view datagram, const Packet& request) const {
    if (datagram.size() < HEADER_SIZE ||
        static_cast<std::uint8_t>(datagram[1]) != request.identifier()) {
      return std::nullopt;
    }
    if (!verify_response_authenticator(datagram, request.authenticator(), request.secret())) {
      return std::nullopt;
    }
    switch (check_message_authenticator(datagram, request.secret(), request.authenticator())) {
      case MessageAuthenticatorCheck::invalid:
        return std::nullopt;
      case MessageAuthenticatorCheck::absent:
        if (require_message_authenticator)
          return std::nullopt;
        break;
      case MessageAuthenticatorCheck::valid:
        break;
    }
    try {
      return decode(datagram, request.secret(), *dictionary);
    } catch (const PacketError&) {
      return std::nullopt;
    }
  }

  // A datagram from the server on this socket: the reply of the exchange
  // holding its identifier, if it verifies; anything else is dropped and
  // the exchange keeps waiting.
  void deliver(std::size_t socket, std::string_view datagram) {
    if (datagram.size() < HEADER_SIZE)
      return;
    const auto owner = table.owner({socket, static_cast<std::uint8_t>(datagram[1])});
    if (!owner)
      return;
    const auto found = exchanges.find(*owner);
    if (found == exchanges.end() || found->second->reply)
      return;
    Exchange& exchange = *found->second;
    if (auto reply = accepted_reply(datagram, *exchange.request)) {
      exchange.reply = std::move(reply);
      exchange.timer.cancel();
    }
  }

  void fail(ExchangeId id, std::exception_ptr failure) {
    const auto found = exchanges.find(id);
    if (found == exchanges.end())
      return;
    found->second->slot.reset();
    found->second->failure = std::move(failure);
    found->second->timer.cancel();
  }

  void close_socket(std::size_t index) {
    if (auto channel = std::move(sockets[index]))
      close(*channel);
  }

  // Closes the socket and fails its exchanges; the pairs it frees go to
  // exchanges that wait.
  void socket_failed(std::size_t index, const boost::system::system_error& error) {
    close_socket(index);
    const auto failure = std::make_exception_ptr(error);
    for (ExchangeId id : table.socket_failed(index))
      fail(id, failure);
    hand_out();
  }

  // Opens the socket a grant asks for. On failure the exchange fails with the
  // error and the socket counts as closed.
  bool open_for(const ExchangeTable::Grant& grant) {
    if (!grant.opens_socket)
      return true;
    auto channel = std::make_shared<Channel>(executor);
    try {
      channel->socket.open(server.protocol());
      // Connected, so that only the server's datagrams arrive and an ICMP
      // port-unreachable shows up as connection_refused.
      channel->socket.connect(server);
    } catch (const boost::system::system_error& error) {
      for (ExchangeId id : table.socket_failed(grant.slot.socket))
        fail(id, std::make_exception_ptr(error));
      return false;
    }
    // Room for the replies of all 256 identifiers arriving at once (the
    // kernel caps it at its own maximum).
    boost::system::error_code ignored;
    channel->socket.set_option(udp::socket::receive_buffer_size(1 << 20), ignored);
    sockets[grant.slot.socket] = channel;
    asio::co_spawn(executor, receive(weak_from_this(), std::move(channel), grant.slot.socket),
                   asio::detached);
    return true;
  }

  void hand_out() {
    while (auto grant = table.next_grant()) {
      const auto found = exchanges.find(grant->exchange);
      if (found == exchanges.end()) {
        table.release(grant->exchange, grant->slot);
        continue;
      }
      if (open_for(*grant)) {
        found->second->slot = grant->slot;
        found->second->timer.cancel();
      }
    }
  }

  static asio::awaitable<void> receive(std::weak_ptr<Core> owner, std::shared_ptr<Channel> channel,
                                       std::size_t index) {
    for (;;) {
      auto [error, size] =
          co_await channel->socket.async_receive(asio::buffer(channel->buffer), NO_THROW);
      if (channel->closed)
        co_return;
      auto core = owner.lock();
      if (!core)
        co_return;
      if (error == asio::error::connection_refused)
        continue;  // a datagram was lost
      if (error) {
        core->socket_failed(index,
                            boost::system::system_error(error, "receiving from the RADIUS server"));
        co_return;
      }
      try {
        core->deliver(index, std::string_view(channel->buffer.data(), size));
      } catch (...) {
        // Out of memory decoding it: the datagram counts as lost, the loop
        // goes on serving the other exchanges.
      }
    }
  }

  // Gives the exchange's pair back, or its place in the queue, however the
  // exchange ends.
  struct Leave {
    Core& core;
    ExchangeId id;
    Exchange& exchange;
    ~Leave() {
      core.exchanges.erase(id);
      if (exchange.slot) {
        if (core.table.release(id, *exchange.slot))
          core.close_socket(exchange.slot->socket);
        try {
          core.hand_out();
        } catch (...) {
          // Those still waiting get a pair with the next exchange that ends,
          // or their time runs out.
        }
      } else {
        core.table.give_up(id);
      }
    }
  };

  static asio::awaitable<Packet> run(std::shared_ptr<Core> core, Packet request) {
    const auto started = Clock::now();
    const std::uint8_t asked_identifier = request.identifier();
    Exchange exchange(core->executor, request);
    const ExchangeId id = core->table.new_exchange();
    core->exchanges.emplace(id, &exchange);
    Leave leave{*core, id, exchange};

    // A (socket, identifier) pair, waited for within the exchange's own time
    // limit when all are taken.
    std::optional<Clock::time_point> limit;
    if (auto grant = core->table.take(id, asked_identifier)) {
      if (core->open_for(*grant))
        exchange.slot = grant->slot;
    } else {
      limit = started + core->wait * core->tries;
      exchange.timer.expires_at(*limit);
      auto [waited] = co_await exchange.timer.async_wait(NO_THROW);
      if (!exchange.slot && !exchange.failure) {
        if (waited == asio::error::operation_aborted)
          throw boost::system::system_error(waited, "waiting for a RADIUS identifier");
        throw core->timeout_error();
      }
    }
    if (exchange.failure)
      std::rethrow_exception(exchange.failure);

    request.set_identifier(exchange.slot->identifier);
    const std::string wire = encode_request(request, true);
    for (int attempt = 0; attempt < core->tries; ++attempt) {
      if (limit && Clock::now() >= *limit)
        break;
      const std::size_t socket = exchange.slot->socket;
      const std::shared_ptr<Channel> channel = core->sockets[socket];
      auto [send_error, sent] = co_await channel->socket.async_send(asio::buffer(wire), NO_THROW);
      if (exchange.failure)
        std::rethrow_exception(exchange.failure);
      if (send_error == asio::error::operation_aborted) {
        // This exchange was cancelled; the socket serves the others still.
        throw boost::system::system_error(send_error, "sending to the RADIUS server");
      }
      if (send_error && send_error != asio::error::connection_refused) {
        const boost::system::system_error error(send_error, "sending to the RADIUS server");
        core->socket_failed(socket, error);
        throw error;
      }
      if (!exchange.reply) {
        // Each try waits from the moment its datagram left.
        auto until = Clock::now() + core->wait;
        if (limit && *limit < until)
          until = *limit;
        exchange.timer.expires_at(until);
        auto [waited] = co_await exchange.timer.async_wait(NO_THROW);
        if (!exchange.reply && !exchange.failure && waited == asio::error::operation_aborted)
          throw boost::system::system_error(waited, "waiting for the RADIUS server");
      }
      if (exchange.reply) {
        exchange.reply->set_identifier(asked_identifier);
        co_return std::move(*exchange.reply);
      }
      if (exchange.failure)
        std::rethrow_exception(exchange.failure);
    }
    throw core->timeout_error();
  }

  TimeoutError timeout_error() const {
    return TimeoutError("no valid reply from RADIUS server " + server.address().to_string() + ":" +
                        std::to_string(server.port()) + " after " + std::to_string(tries) +
                        (tries == 1 ? " try" : " tries"));
  }

  asio::any_io_executor executor;
  udp::endpoint server;
  std::string secret;
  const Dictionary* dictionary;
  Clock::duration wait;
  int tries;
  bool require_message_authenticator;
  std::uint8_t next_identifier;
  ExchangeTable table;
  // By socket index; empty while closed.
  std::vector<std::shared_ptr<Channel>> sockets;
  // The exchanges running, each in its own coroutine frame.
  std::unordered_map<ExchangeId, Exchange*> exchanges;
};

Client::Client(asio::any_io_executor executor, std::string_view server_address, std::uint16_t port,
               std::string secret, const Dictionary& dictionary, std::chrono::duration<double> wait,
               int tries, bool require_message_authenticator, std::size_t max_sockets)
    : core_(std::make_shared<Core>(
          std::move(executor), server_endpoint(server_address, port), std::move(secret), dictionary,
          std::chrono::duration_cast<Clock::duration>(wait), std::max(tries, 1),
          require_message_authenticator, max_sockets)) {}

Client::~Client() = default;

Packet Client::new_request() {
  return Packet(*core_->dictionary, ACCESS_REQUEST, core_->next_identifier++,
                random_authenticator(), core_->secret);
}

asio::awaitable<Packet> Client::send(Packet request) {
  // The exchange keeps the sockets open until it ends.
  return Core::run(core_, std::move(request));
}

const udp::endpoint& Client::server() const {
  return core_->server;
}

std::size_t Client::open_sockets() const {
  return core_->table.open_sockets();
}

}  // namespace zolmar::platform::radius
