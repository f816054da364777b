/*
 * Holds two optional addresses, the master in use and an announced one still to be tried, and the
 * index where the round of sentinels starts. An attempt ends in connected() or failed(), which
 * settle what remains of both.
 */
#include "platform/redis/sentinel_master_choice.hpp"

#include <utility>

namespace zolmar::platform::redis {

namespace {

bool same_node(const net::Authority& a, const net::Authority& b) {
  return a.host == b.host && a.port == b.port;
}

}  // namespace

SentinelMasterChoice::SentinelMasterChoice(std::size_t sentinels) : sentinels_(sentinels) {}

std::vector<std::size_t> SentinelMasterChoice::ask_order() const {
  std::vector<std::size_t> order;
  order.reserve(sentinels_);
  // With three sentinels and first_ at 2 the order is 2, 0, 1. With none the loop body, and so the
  // modulo by zero, is never reached.
  for (std::size_t i = 0; i < sentinels_; ++i)
    order.push_back((first_ + i) % sentinels_);
  return order;
}

void SentinelMasterChoice::sentinel_answered(std::size_t sentinel) {
  if (sentinel < sentinels_)
    first_ = sentinel;
}

bool SentinelMasterChoice::announced(const net::Authority& master) {
  if (current_ && same_node(*current_, master))
    return false;
  if (announced_ && same_node(*announced_, master))
    return false;
  announced_ = master;
  return true;
}

std::optional<net::Authority> SentinelMasterChoice::take_announced() {
  return std::exchange(announced_, std::nullopt);
}

void SentinelMasterChoice::connected(const net::Authority& master) {
  current_ = master;
  // An announcement of the node we reached is no longer news; one of
  // another node came during the attempt and still is.
  if (announced_ && same_node(*announced_, master))
    announced_.reset();
}

SentinelMasterChoice::Duration SentinelMasterChoice::failed(Duration backoff) {
  // The announcement is kept: until take_announced() removes it, the pause stays zero.
  current_.reset();
  return announced_ ? Duration::zero() : backoff;
}

}  // namespace zolmar::platform::redis
