#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zolmar::platform::net {

// The places a server keeps for connections that have not yet shown they
// are worth keeping (a TLS handshake under way, an HTTP client between
// requests). Anyone who can reach the port decides how many such
// connections arrive, so a newcomer is never refused: when its address
// holds its share of places, that address's least deserving connection
// gives up its place; when every place is taken, the least deserving of
// all does. Least deserving: one that has sent nothing since it was
// accepted before one that has, and among those the one quiet longest.
// So a flood of silent connections from many addresses takes places only
// from itself, and a client that speaks at once keeps its place.
//
// Sized for tens of places: each admission looks at every place. Not
// thread-safe; the time is passed in.
class ConnectionSlots {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Id = std::uint64_t;

  struct Limits {
    std::size_t slots = 64;
    std::size_t per_address = 8;
  };

  struct Admission {
    Id id = 0;
    // The connection to close now: its place went to the newcomer.
    std::optional<Id> evicted;
  };

  // Limits of 0 count as 1.
  explicit ConnectionSlots(Limits limits);

  Admission admit(std::string_view host, TimePoint now);
  // Bytes arrived on the connection (or something else showed it is alive).
  void heard(Id id, TimePoint now);
  // The connection has closed or moved on; unknown ids are ignored.
  void release(Id id);

  std::size_t size() const { return slots_.size(); }
  const Limits& limits() const { return limits_; }

 private:
  struct Slot {
    std::string host;
    TimePoint last;
    bool heard = false;
  };

  // The least deserving place, of `host` only when given.
  std::optional<Id> least_deserving(const std::string* host) const;

  Limits limits_;
  Id next_id_ = 0;
  std::map<Id, Slot> slots_;
  std::unordered_map<std::string, std::size_t> per_address_;
};

}  // namespace zolmar::platform::net
