/*
 * Counts the slots taken against a fixed limit: try_acquire raises the count, and the Slot it
 * returns lowers it again through release.
 */
#include "second_factor/service_call_slots.hpp"

#include <utility>

namespace zolmar {

std::shared_ptr<ServiceCallSlots> ServiceCallSlots::make(std::size_t limit) {
  return std::shared_ptr<ServiceCallSlots>(new ServiceCallSlots(limit));
}

ServiceCallSlots::Slot ServiceCallSlots::try_acquire() {
  if (in_use_ >= limit_)
    return Slot();
  ++in_use_;
  return Slot(shared_from_this());
}

void ServiceCallSlots::give_back() {
  --in_use_;
}

ServiceCallSlots::Slot& ServiceCallSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // Without this the slot already held would stay counted for good. The move then empties other,
    // so its destructor gives nothing back.
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

ServiceCallSlots::Slot::~Slot() {
  release();
}

void ServiceCallSlots::Slot::release() {
  if (owner_) {
    owner_->give_back();
    owner_.reset();
  }
}

}  // namespace zolmar
