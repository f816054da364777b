#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

#include "platform/radius/packet.hpp"

namespace zolmar {

// The Access-Requests one listener received lately, for telling a client's
// retransmission from a new request (RFC 5080 section 2.2.2). A request is
// known by its source address, source port and RADIUS identifier; the same
// key with the same Request Authenticator is a retransmission, with another
// Request Authenticator it is a new request that takes the key over.
//
// An entry lives ENTRY_LIFETIME from the request's arrival, and again from
// the moment its reply is recorded, so an answer that took long is still
// there for the client's next retransmission. A request that never gets a
// reply is forgotten after ENTRY_LIFETIME like any other.
//
// Anyone who can reach the port decides how many entries there are and how
// large their replies get (a reply echoes the request's Proxy-States), so the
// cache is bounded twice: by its number of entries and by the bytes it holds
// (keys, replies and the bookkeeping of each entry). When either bound would
// be passed, the entries nearest to expiry go first: a new request is never
// refused.
//
// Not thread-safe: the listener uses it on the loop thread only (requests
// arrive there and replies are encoded there).
class DuplicateCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  static constexpr std::chrono::seconds ENTRY_LIFETIME{30};
  static constexpr std::size_t DEFAULT_CAPACITY = 65536;
  static constexpr std::size_t DEFAULT_BYTE_CAPACITY = 16 * 1024 * 1024;

  struct Key {
    std::string host;
    std::uint16_t port = 0;
    std::uint8_t identifier = 0;
    bool operator==(const Key&) const = default;
  };

  enum class Verdict {
    // Not seen (or no longer remembered): handle it.
    new_request,
    // A retransmission of a request still being handled: drop it.
    in_progress,
    // A retransmission of an answered request: send `reply` again.
    answered,
  };

  struct Lookup {
    Verdict verdict;
    // The reply datagram of an `answered` request, as it was sent.
    std::string reply;
  };

  // A capacity of 0 is taken as 1; a byte capacity below what one entry with
  // the largest reply needs is taken as that much, so the latest request and
  // its reply are always kept.
  explicit DuplicateCache(std::size_t capacity = DEFAULT_CAPACITY,
                          std::size_t byte_capacity = DEFAULT_BYTE_CAPACITY,
                          Clock clock = std::chrono::steady_clock::now);

  // What to do with a received request. A `new_request` one is remembered as in
  // progress from now on.
  Lookup check(const Key& key, const platform::radius::Authenticator& authenticator);

  // Keeps the datagram sent in answer to the request. A reply of a request
  // whose key another request has taken over since is not kept; one whose
  // entry was already forgotten is remembered anew. A later reply of the same
  // request replaces an earlier one.
  void record_reply(const Key& key, const platform::radius::Authenticator& authenticator,
                    std::string datagram);

  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }
  // What the entries held now count for, and the most they may.
  std::size_t bytes() const { return bytes_; }
  std::size_t byte_capacity() const { return byte_capacity_; }

  // What one entry counts for besides its host text and reply: the entry, its
  // list and index nodes.
  static std::size_t entry_overhead();

 private:
  struct Entry {
    Key key;
    platform::radius::Authenticator authenticator;
    bool answered = false;
    std::string reply;
    TimePoint expires;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  using Entries = std::list<Entry>;

  static std::size_t bytes_of(const Entry& entry);
  void forget_expired(TimePoint now);
  void forget_oldest();
  // Forgets the entries nearest to expiry until `incoming` more bytes and one
  // more entry fit.
  void make_room(std::size_t incoming);
  void insert(Entry entry);

  const std::size_t capacity_;
  const std::size_t byte_capacity_;
  const Clock clock_;
  // Oldest first: every entry goes to the back when it is made or answered,
  // and all live equally long, so the front expires first.
  Entries entries_;
  std::unordered_map<Key, Entries::iterator, KeyHash> index_;
  std::size_t bytes_ = 0;
};

}  // namespace zolmar
