#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace zolmar::platform::radius {

// Which exchange with an upstream server holds which (socket, identifier)
// pair. The client talks to a server through a few UDP sockets, each with
// its own 256 identifiers; a reply is known by the socket it arrives on and
// its identifier, so a pair belongs to one exchange from its first send until
// the exchange ends (answered, or its last wait passed), and only then goes
// to another. Sockets open on demand, up to a fixed number, and close when
// their last exchange ends: a busier server costs more pairs, never more than
// that many descriptors, and an idle one none. When every pair is
// taken, exchanges wait in arrival order and each freed pair goes to the one
// that has waited longest.
//
// No I/O and no clock: the client says what happened and opens or closes
// sockets as told. Not thread-safe: used on the loop thread only.
class ExchangeTable {
 public:
  using ExchangeId = std::uint64_t;
  static constexpr std::size_t IDENTIFIERS = 256;

  struct Slot {
    std::size_t socket = 0;
    std::uint8_t identifier = 0;
    bool operator==(const Slot&) const = default;
  };

  // A pair given to an exchange.
  struct Grant {
    ExchangeId exchange = 0;
    Slot slot;
    // The socket is not open yet: the client opens it before sending (and
    // reports socket_failed if it cannot).
    bool opens_socket = false;
    bool operator==(const Grant&) const = default;
  };

  // `max_sockets` is at least 1.
  explicit ExchangeTable(std::size_t max_sockets);

  // A number for a new exchange, never given before.
  ExchangeId new_exchange() { return ++last_exchange_; }

  // A pair for the exchange: its `preferred` identifier on an open socket
  // when one has it free, else any free identifier of an open socket, else
  // the preferred identifier on a socket opened for it. Nothing when every
  // pair is taken, or others already wait: the exchange then waits for
  // next_grant to name it.
  std::optional<Grant> take(ExchangeId exchange, std::uint8_t preferred);

  // Gives a free pair to the exchange that has waited longest, if any waits.
  // Called after every release and socket failure until it gives nothing.
  std::optional<Grant> next_grant();

  // The exchange no longer waits for a pair (its time ran out).
  void give_up(ExchangeId exchange);

  // The exchange ended: its pair is free again. True when it was the last
  // exchange on its socket: the socket is closed then (the client closes
  // it), and opens again when needed. A pair the exchange no longer holds
  // (its socket failed meanwhile) is left alone.
  bool release(ExchangeId exchange, Slot slot);

  // The exchange a reply arriving on this socket with this identifier
  // belongs to.
  std::optional<ExchangeId> owner(Slot slot) const;

  // The socket failed and is closed: every pair on it is free, the socket
  // opens again when needed. Gives the exchanges that were in flight on it.
  std::vector<ExchangeId> socket_failed(std::size_t socket);

  bool is_open(std::size_t socket) const { return sockets_.at(socket).open; }
  std::size_t open_sockets() const;
  std::size_t in_flight() const;
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t max_sockets() const { return sockets_.size(); }

 private:
  struct Socket {
    bool open = false;
    std::size_t in_use = 0;
    // 0 for a free identifier.
    std::array<ExchangeId, IDENTIFIERS> owners{};
  };

  std::optional<Grant> find(ExchangeId exchange, std::uint8_t preferred);
  Grant assign(ExchangeId exchange, std::size_t socket, std::uint8_t identifier);

  std::vector<Socket> sockets_;
  // Exchange numbers grow, so the map's order is the order of arrival; the
  // value is the identifier the exchange asked for.
  std::map<ExchangeId, std::uint8_t> waiting_;
  ExchangeId last_exchange_ = 0;
};

}  // namespace zolmar::platform::radius
