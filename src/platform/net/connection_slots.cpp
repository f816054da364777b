/*
 * Keeps a bounded table of connections and chooses which one leaves when there is no room. admit
 * makes room before it enters the newcomer, heard notes a sign of life and release takes an entry
 * out. per_address_ counts the entries of slots_ by host, so the two have to change together. Only
 * the bookkeeping of an evicted connection is dropped here; closing it is up to the caller.
 */
#include "platform/net/connection_slots.hpp"

#include <algorithm>
#include <tuple>

namespace zolmar::platform::net {

ConnectionSlots::ConnectionSlots(Limits limits)
    : limits_{std::max<std::size_t>(limits.slots, 1),
              std::max<std::size_t>(limits.per_address, 1)} {}

// Compares (heard, last) as a pair, with false before true: a silent connection accepted at second
// 10 goes before one last heard at second 5.
std::optional<ConnectionSlots::Id> ConnectionSlots::least_deserving(const std::string* host) const {
  std::optional<Id> found;
  const Slot* worst = nullptr;
  for (const auto& [id, slot] : slots_) {
    if (host && slot.host != *host)
      continue;
    // Ids rise with admission: on a tie the earlier connection goes.
    if (!worst || std::tie(slot.heard, slot.last) < std::tie(worst->heard, worst->last)) {
      worst = &slot;
      found = id;
    }
  }
  return found;
}

ConnectionSlots::Admission ConnectionSlots::admit(std::string_view host, TimePoint now) {
  Admission admission;
  std::string address(host);
  const auto count = per_address_.find(address);
  if (count != per_address_.end() && count->second >= limits_.per_address)
    admission.evicted = least_deserving(&address);
  else if (slots_.size() >= limits_.slots)
    admission.evicted = least_deserving(nullptr);
  // This can erase the entry `count` points to, so the count is looked up afresh below. With a
  // limit of 1 it falls to 0, is erased and starts again at 1.
  if (admission.evicted)
    release(*admission.evicted);
  admission.id = next_id_++;
  ++per_address_[address];
  slots_.emplace(admission.id, Slot{std::move(address), now, false});
  return admission;
}

void ConnectionSlots::heard(Id id, TimePoint now) {
  if (const auto slot = slots_.find(id); slot != slots_.end()) {
    slot->second.heard = true;
    slot->second.last = now;
  }
}

void ConnectionSlots::release(Id id) {
  const auto slot = slots_.find(id);
  if (slot == slots_.end())
    return;
  if (const auto count = per_address_.find(slot->second.host);
      count != per_address_.end() && --count->second == 0)
    per_address_.erase(count);
  slots_.erase(slot);
}

}  // namespace zolmar::platform::net
