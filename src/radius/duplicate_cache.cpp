#include "radius/duplicate_cache.hpp"

#include <algorithm>

namespace zolmar {

namespace {

// The longest source address text a key can hold (an IPv6 address).
constexpr std::size_t LONGEST_HOST = 46;

}  // namespace

DuplicateCache::DuplicateCache(std::size_t capacity, std::size_t byte_capacity, Clock clock)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      byte_capacity_(std::max(
          byte_capacity, entry_overhead() + 2 * LONGEST_HOST + platform::radius::MAX_PACKET_SIZE)),
      clock_(std::move(clock)) {}

std::size_t DuplicateCache::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t hash = std::hash<std::string>{}(key.host);
  const std::size_t tail = (static_cast<std::size_t>(key.port) << 8) | key.identifier;
  return hash ^ (tail + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
}

std::size_t DuplicateCache::entry_overhead() {
  // A list node (two links and the entry), a hash node (a link, the cached
  // hash, the key and the iterator) and its bucket.
  return sizeof(Entry) + 2 * sizeof(void*) + sizeof(void*) + sizeof(std::size_t) + sizeof(Key) +
         sizeof(Entries::iterator) + sizeof(void*);
}

std::size_t DuplicateCache::bytes_of(const Entry& entry) {
  // The host text is held twice: in the entry and in the index's key.
  return entry_overhead() + 2 * entry.key.host.size() + entry.reply.size();
}

void DuplicateCache::forget_oldest() {
  bytes_ -= bytes_of(entries_.front());
  index_.erase(entries_.front().key);
  entries_.pop_front();
}

void DuplicateCache::forget_expired(TimePoint now) {
  while (!entries_.empty() && entries_.front().expires <= now)
    forget_oldest();
}

void DuplicateCache::make_room(std::size_t incoming) {
  while (!entries_.empty() && (index_.size() >= capacity_ || bytes_ + incoming > byte_capacity_)) {
    forget_oldest();
  }
}

void DuplicateCache::insert(Entry entry) {
  if (auto found = index_.find(entry.key); found != index_.end()) {
    bytes_ -= bytes_of(*found->second);
    entries_.erase(found->second);
    index_.erase(found);
  }
  const std::size_t size = bytes_of(entry);
  make_room(size);
  entries_.push_back(std::move(entry));
  index_.emplace(entries_.back().key, std::prev(entries_.end()));
  bytes_ += size;
}

DuplicateCache::Lookup DuplicateCache::check(const Key& key,
                                             const platform::radius::Authenticator& authenticator) {
  const TimePoint now = clock_();
  forget_expired(now);
  if (auto found = index_.find(key); found != index_.end()) {
    const Entry& entry = *found->second;
    if (entry.authenticator == authenticator) {
      if (entry.answered)
        return {Verdict::answered, entry.reply};
      return {Verdict::in_progress, {}};
    }
  }
  insert(Entry{key, authenticator, false, {}, now + ENTRY_LIFETIME});
  return {Verdict::new_request, {}};
}

void DuplicateCache::record_reply(const Key& key,
                                  const platform::radius::Authenticator& authenticator,
                                  std::string datagram) {
  const TimePoint now = clock_();
  forget_expired(now);
  if (auto found = index_.find(key); found != index_.end()) {
    if (found->second->authenticator != authenticator)
      return;  // a newer request holds the key
  }
  // Made anew (replacing the entry of this request, if any): the reply
  // changes the entry's size, and it goes to the back like any new entry.
  insert(Entry{key, authenticator, true, std::move(datagram), now + ENTRY_LIFETIME});
}

}  // namespace zolmar
