/*
 * Keeps a count of occupied places. enter() raises it and hands out a move-only token, and
 * destroying or overwriting that token lowers it.
 */
#include "auth/handlers/primary_check_limit.hpp"

#include <algorithm>
#include <utility>

namespace zolmar {

PrimaryCheckLimit::Place::Place(Place&& other) noexcept
    : limit_(std::exchange(other.limit_, nullptr)) {}

PrimaryCheckLimit::Place& PrimaryCheckLimit::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    limit_ = std::exchange(other.limit_, nullptr);
  }
  return *this;
}

PrimaryCheckLimit::Place::~Place() {
  release();
}

// Nulling the pointer before the decrement makes a repeated call or a moved-from place count down
// nothing.
void PrimaryCheckLimit::Place::release() {
  if (limit_)
    --std::exchange(limit_, nullptr)->in_use_;
}

PrimaryCheckLimit::PrimaryCheckLimit(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::optional<PrimaryCheckLimit::Place> PrimaryCheckLimit::enter() {
  if (in_use_ >= limit_)
    return std::nullopt;
  ++in_use_;
  return Place(this);
}

}  // namespace zolmar
