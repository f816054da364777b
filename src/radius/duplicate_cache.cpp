#include "radius/duplicate_cache.hpp"

#include <algorithm>

namespace zolmar {

DuplicateCache::DuplicateCache(std::size_t capacity, Clock clock)
    : capacity_(std::max<std::size_t>(capacity, 1)), clock_(std::move(clock)) {}

std::size_t DuplicateCache::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t hash = std::hash<std::string>{}(key.host);
  const std::size_t tail = (static_cast<std::size_t>(key.port) << 8) | key.identifier;
  return hash ^ (tail + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
}

void DuplicateCache::forget_expired(TimePoint now) {
  while (!entries_.empty() && entries_.front().expires <= now) {
    index_.erase(entries_.front().key);
    entries_.pop_front();
  }
}

void DuplicateCache::insert(Entry entry) {
  if (auto found = index_.find(entry.key); found != index_.end()) {
    entries_.erase(found->second);
    index_.erase(found);
  }
  while (index_.size() >= capacity_) {
    index_.erase(entries_.front().key);
    entries_.pop_front();
  }
  entries_.push_back(std::move(entry));
  index_.emplace(entries_.back().key, std::prev(entries_.end()));
}

DuplicateCache::Lookup DuplicateCache::check(const Key& key,
                                             const platform::radius::Authenticator& authenticator) {
  const TimePoint now = clock_();
  forget_expired(now);
  if (auto found = index_.find(key); found != index_.end()) {
    const Entry& entry = *found->second;
    if (entry.authenticator == authenticator) {
      if (entry.answered)
        return {Verdict::ANSWERED, entry.reply};
      return {Verdict::IN_PROGRESS, {}};
    }
  }
  insert(Entry{key, authenticator, false, {}, now + ENTRY_LIFETIME});
  return {Verdict::NEW, {}};
}

void DuplicateCache::record_reply(const Key& key,
                                  const platform::radius::Authenticator& authenticator,
                                  std::string datagram) {
  const TimePoint now = clock_();
  forget_expired(now);
  if (auto found = index_.find(key); found != index_.end()) {
    if (found->second->authenticator != authenticator)
      return;  // a newer request holds the key
    Entry& entry = *found->second;
    entry.answered = true;
    entry.reply = std::move(datagram);
    entry.expires = now + ENTRY_LIFETIME;
    entries_.splice(entries_.end(), entries_, found->second);
    return;
  }
  insert(Entry{key, authenticator, true, std::move(datagram), now + ENTRY_LIFETIME});
}

}  // namespace zolmar
