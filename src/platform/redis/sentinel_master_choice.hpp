#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/net/authority.hpp"

namespace zolmar::platform::redis {

// Where to look for the master of a store that sentinels watch, and when to
// look again. The sentinels are asked in turn, the one that answered last
// first, so that one sentinel down costs a single failed attempt once. A
// master the sentinels announce (+switch-master) is tried at once, without
// asking and without the pause that follows a failure: a failover has just
// ended and logins are waiting. Every failure of the master in use
// (READONLY, a refusal, a drop, a ROLE that is not master) forgets it, so the
// next attempt asks again.
class SentinelMasterChoice {
 public:
  using Duration = std::chrono::milliseconds;

  explicit SentinelMasterChoice(std::size_t sentinels);

  // The sentinels to ask, by index, in the order to ask them.
  std::vector<std::size_t> ask_order() const;
  // `sentinel` named the master.
  void sentinel_answered(std::size_t sentinel);

  // The sentinels announced `master` as the new master. True when that is
  // news: the connection to any other node is to end.
  bool announced(const net::Authority& master);
  // The announced master, once, for the next attempt; nothing when none is
  // waiting to be tried (the sentinels are then asked).
  std::optional<net::Authority> take_announced();
  // An announced master waits to be tried: a connection made meanwhile to
  // another node is to end.
  bool announcement_waiting() const { return announced_.has_value(); }

  // A connection to `master` works (its ROLE is master).
  void connected(const net::Authority& master);
  // The master in use, if any.
  const std::optional<net::Authority>& current() const { return current_; }
  // The connection or the attempt failed. Gives the pause before the next
  // attempt: `backoff` as the caller's back-off says, nothing when an
  // announced master is waiting to be tried.
  Duration failed(Duration backoff);

 private:
  std::size_t sentinels_;
  std::size_t first_ = 0;
  std::optional<net::Authority> current_;
  std::optional<net::Authority> announced_;
};

}  // namespace zolmar::platform::redis
