/*
 * Hands out (socket, identifier) pairs to exchanges and takes them back. take and next_grant both
 * go through find, which picks a free pair, and assign, which records the owner; release and
 * socket_failed clear owners again. An exchange that gets no pair is put in waiting_, and
 * next_grant serves that queue from its front. For each socket, in_use must equal the number of
 * non-zero owners, because closing an idle socket and skipping a full one both rest on it.
 */
#include "platform/radius/exchange_table.hpp"

#include <algorithm>

namespace zolmar::platform::radius {

// Zero is raised to one: with no socket at all, find could grant nothing and exchanges would wait
// for good.
ExchangeTable::ExchangeTable(std::size_t max_sockets)
    : sockets_(std::max<std::size_t>(max_sockets, 1)) {}

std::optional<ExchangeTable::Grant> ExchangeTable::take(ExchangeId exchange,
                                                        std::uint8_t preferred) {
  if (waiting_.empty()) {
    if (auto grant = find(exchange, preferred))
      return grant;
  }
  // Asking again while already waiting changes nothing: emplace keeps the first entry and its
  // identifier.
  waiting_.emplace(exchange, preferred);
  return std::nullopt;
}

std::optional<ExchangeTable::Grant> ExchangeTable::next_grant() {
  if (waiting_.empty())
    return std::nullopt;
  const auto [exchange, preferred] = *waiting_.begin();
  auto grant = find(exchange, preferred);
  // Erased only once served, so an exchange that finds no free pair keeps its place at the front.
  if (grant)
    waiting_.erase(waiting_.begin());
  return grant;
}

void ExchangeTable::give_up(ExchangeId exchange) {
  waiting_.erase(exchange);
}

bool ExchangeTable::release(ExchangeId exchange, Slot slot) {
  Socket& socket = sockets_.at(slot.socket);
  ExchangeId& owner = socket.owners[slot.identifier];
  // Also stops a second release of the same pair, which would otherwise lower in_use twice.
  if (owner != exchange)
    return false;
  owner = 0;
  if (--socket.in_use > 0)
    return false;
  socket.open = false;
  return true;
}

std::optional<ExchangeTable::ExchangeId> ExchangeTable::owner(Slot slot) const {
  if (slot.socket >= sockets_.size())
    return std::nullopt;
  const ExchangeId owner = sockets_[slot.socket].owners[slot.identifier];
  if (owner == 0)
    return std::nullopt;
  return owner;
}

std::vector<ExchangeTable::ExchangeId> ExchangeTable::socket_failed(std::size_t index) {
  Socket& socket = sockets_.at(index);
  std::vector<ExchangeId> in_flight;
  for (ExchangeId& owner : socket.owners) {
    if (owner != 0)
      in_flight.push_back(owner);
    owner = 0;
  }
  socket.in_use = 0;
  socket.open = false;
  return in_flight;
}

std::size_t ExchangeTable::open_sockets() const {
  return static_cast<std::size_t>(
      std::count_if(sockets_.begin(), sockets_.end(), [](const Socket& s) { return s.open; }));
}

std::size_t ExchangeTable::in_flight() const {
  std::size_t total = 0;
  for (const Socket& socket : sockets_)
    total += socket.in_use;
  return total;
}

std::optional<ExchangeTable::Grant> ExchangeTable::find(ExchangeId exchange,
                                                        std::uint8_t preferred) {
  // Open sockets first, so that descriptors grow only with the load.
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i].open && sockets_[i].owners[preferred] == 0)
      return assign(exchange, i, preferred);
  }
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    const Socket& socket = sockets_[i];
    if (!socket.open || socket.in_use == IDENTIFIERS)
      continue;
    // Onwards from the preferred identifier: new requests number their
    // identifiers in turn, so exchanges spread over all of them instead of
    // crowding the lowest free ones.
    for (std::size_t step = 1; step < IDENTIFIERS; ++step) {
      // The cast wraps past 255: preferred 250 and step 10 give 4. Steps 1 to 255 cover every
      // identifier but the preferred one, which the first loop found taken on this socket.
      const auto identifier = static_cast<std::uint8_t>(preferred + step);
      if (socket.owners[identifier] == 0)
        return assign(exchange, i, identifier);
    }
  }
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (!sockets_[i].open) {
      // A closed socket has no owners left, so the preferred identifier is free on it.
      sockets_[i].open = true;
      Grant grant = assign(exchange, i, preferred);
      grant.opens_socket = true;
      return grant;
    }
  }
  return std::nullopt;
}

ExchangeTable::Grant ExchangeTable::assign(ExchangeId exchange, std::size_t index,
                                           std::uint8_t identifier) {
  Socket& socket = sockets_[index];
  socket.owners[identifier] = exchange;
  ++socket.in_use;
  return {exchange, {index, identifier}, false};
}

}  // namespace zolmar::platform::radius
