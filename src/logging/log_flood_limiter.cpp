/*
 * Charges each line to a sender's bucket and to the window of its key, and turns what was held
 * back into summaries. `admit` settles the key's window first, then the bucket, and closes either
 * if its time is up before it decides on the line. Bucket summaries go through `pass`, which
 * spends the key's room or adds their count to the key. `take` drains both tables by the same
 * path, and `next_sequence_` gives both a common opening order.
 */
#include "logging/log_flood_limiter.hpp"

#include <algorithm>
#include <functional>

namespace zolmar {
namespace {

// The overflow bucket's name; every other name holds four separators.
const std::string OVERFLOW_BUCKET;

// The entries of `table` whose window `done` says has ended, in the order
// they were opened.
template <typename Table, typename Done>
auto ended_in_order(const Table& table, const Done& done) {
  std::vector<const typename Table::mapped_type*> ended;
  for (const auto& [name, entry] : table) {
    if (done(entry.window_start))
      ended.push_back(&entry);
  }
  std::sort(ended.begin(), ended.end(),
            [](const auto* a, const auto* b) { return a->sequence < b->sequence; });
  return ended;
}

// The NUL separators keep the parts apart: channel "a" with server "bc" and channel "ab" with
// server "c" get different names.
std::string key_name(const LogFloodLimiter::Origin& origin, std::string_view key) {
  std::string name;
  name.reserve(origin.channel.size() + origin.server_name.size() + key.size() + 8);
  name += origin.channel;
  name += '\0';
  name += origin.server_name;
  name += '\0';
  name += std::to_string(static_cast<int>(origin.level));
  name += '\0';
  name += key;
  return name;
}

}  // namespace

std::string LogFloodLimiter::Summary::text() const {
  std::string from = host;
  if (from.empty()) {
    from = std::to_string(senders) + " senders";
    if (senders >= MAX_COUNTED_SENDERS)
      from = "at least " + from;
  }
  return std::to_string(suppressed) + " similar messages from " + from +
         " suppressed in the last " + std::to_string(WINDOW.count()) + " seconds.";
}

LogFloodLimiter::LogFloodLimiter(std::size_t max_buckets) : max_buckets_(max_buckets) {}

LogFloodLimiter::KeyWindow& LogFloodLimiter::key_window(const std::string& name,
                                                        const Origin& origin,
                                                        std::optional<TimePoint> now,
                                                        std::vector<Summary>& due) {
  auto it = keys_.find(name);
  // Without `now`, a missing window gets the clock's zero point as its start. Only `take_all` does
  // this, and it erases every window before it returns.
  if (it == keys_.end()) {
    return keys_.emplace(name, KeyWindow{origin, now.value_or(TimePoint{}), next_sequence_++})
        .first->second;
  }
  KeyWindow& window = it->second;
  if (now && *now >= window.window_start + WINDOW) {
    // The summary must be taken before the assignment below clears the count, the senders and the
    // old origin. The entry is overwritten in place, so references to it stay valid.
    if (window.suppressed > 0)
      due.push_back(Summary{window.origin, {}, window.suppressed, window.senders.size()});
    window = KeyWindow{origin, *now, next_sequence_++};
  }
  return window;
}

void LogFloodLimiter::hold(KeyWindow& window, std::string_view host, std::uint64_t lines) {
  window.suppressed += lines;
  // The count of lines keeps growing after the set of senders is full; only new senders stop being
  // told apart, which bounds the memory of one window.
  if (window.senders.size() < MAX_COUNTED_SENDERS)
    window.senders.insert(std::hash<std::string_view>{}(host));
}

void LogFloodLimiter::pass(KeyWindow& window, Summary summary, std::vector<Summary>& due) {
  if (window.written < KEY_LINES_PER_WINDOW) {
    ++window.written;
    due.push_back(std::move(summary));
  } else {
    hold(window, summary.host, summary.suppressed);
  }
}

LogFloodLimiter::Decision LogFloodLimiter::admit(const Origin& origin, std::string_view key,
                                                 std::string_view host, TimePoint now) {
  Decision decision;
  const std::string of_key = key_name(origin, key);
  // This reference is used to the end of the method. It survives the later `key_window` call,
  // since inserting into an unordered_map may rehash but does not move its elements.
  KeyWindow& window = key_window(of_key, origin, now, decision.summaries);

  std::string name = of_key;
  name += '\0';
  name += host;
  auto it = buckets_.find(name);
  if (it == buckets_.end()) {
    // The overflow bucket takes no regular place: with a maximum of 2, two named buckets and the
    // overflow bucket can exist together.
    const std::size_t held = buckets_.size() - (buckets_.contains(OVERFLOW_BUCKET) ? 1 : 0);
    if (held < max_buckets_) {
      it = buckets_
               .emplace(std::move(name),
                        Bucket{origin, std::string(host), of_key, now, next_sequence_++})
               .first;
    } else {
      // The overflow bucket speaks for every sender that found the table
      // full, with the logger and key of the line that opened its window.
      it = buckets_.find(OVERFLOW_BUCKET);
      if (it == buckets_.end()) {
        it = buckets_
                 .emplace(OVERFLOW_BUCKET,
                          Bucket{origin, std::string(OTHER_HOSTS), of_key, now, next_sequence_++})
                 .first;
      }
    }
  }
  Bucket& bucket = it->second;
  if (now >= bucket.window_start + WINDOW) {
    if (bucket.suppressed > 0) {
      // The overflow bucket may have been opened by a line of another key, so its summary is
      // charged to the key it remembers, not to that of the current line.
      KeyWindow& of_bucket = bucket.key_name == of_key ? window
                                                       : key_window(bucket.key_name, bucket.origin,
                                                                    now, decision.summaries);
      pass(of_bucket, Summary{bucket.origin, bucket.host, bucket.suppressed}, decision.summaries);
    }
    bucket.window_start = now;
    bucket.written = 0;
    bucket.suppressed = 0;
    bucket.sequence = next_sequence_++;
    if (it->first == OVERFLOW_BUCKET) {
      bucket.origin = origin;
      bucket.key_name = of_key;
    }
  }
  // The bucket's limit is tested first, so a line is held back in one count only. The 11th line of
  // one sender counts in its bucket. After ten senders wrote 10 lines each, the key's 100 are
  // spent, and an eleventh sender's first line counts in the key.
  if (bucket.written >= LINES_PER_WINDOW) {
    ++bucket.suppressed;
    ++suppressed_total_;
  } else if (window.written >= KEY_LINES_PER_WINDOW) {
    hold(window, host, 1);
    ++suppressed_total_;
  } else {
    ++bucket.written;
    ++window.written;
    decision.write = true;
  }
  return decision;
}

std::vector<LogFloodLimiter::Summary> LogFloodLimiter::take(
    const std::function<bool(TimePoint start)>& done, std::optional<TimePoint> now) {
  std::vector<Summary> summaries;
  // Buckets go before keys because `pass` may add to a key's count. With `now` given, an ended key
  // is reported and reopened here, so it outlives the erasing below and carries the charge for
  // these summaries.
  for (const Bucket* bucket : ended_in_order(buckets_, done)) {
    if (bucket->suppressed > 0) {
      pass(key_window(bucket->key_name, bucket->origin, now, summaries),
           Summary{bucket->origin, bucket->host, bucket->suppressed}, summaries);
    }
  }
  // Erased only after the loop, which works on pointers into the table.
  std::erase_if(buckets_, [&](const auto& entry) { return done(entry.second.window_start); });

  for (const KeyWindow* window : ended_in_order(keys_, done)) {
    if (window->suppressed > 0)
      summaries.push_back(Summary{window->origin, {}, window->suppressed, window->senders.size()});
  }
  std::erase_if(keys_, [&](const auto& entry) { return done(entry.second.window_start); });
  return summaries;
}

std::vector<LogFloodLimiter::Summary> LogFloodLimiter::take_ended(TimePoint now) {
  return take([now](TimePoint start) { return now >= start + WINDOW; }, now);
}

std::vector<LogFloodLimiter::Summary> LogFloodLimiter::take_all() {
  return take([](TimePoint) { return true; }, std::nullopt);
}

}  // namespace zolmar
