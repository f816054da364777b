#include "logging/log_flood_limiter.hpp"

#include <algorithm>
#include <functional>

namespace zolmar {
namespace {

// The overflow bucket's name; every other name holds four separators.
const std::string OVERFLOW_BUCKET;

std::string bucket_name(const LogFloodLimiter::Origin& origin, std::string_view key,
                        std::string_view host) {
  std::string name;
  name.reserve(origin.channel.size() + origin.server_name.size() + key.size() + host.size() + 8);
  name += origin.channel;
  name += '\0';
  name += origin.server_name;
  name += '\0';
  name += std::to_string(static_cast<int>(origin.level));
  name += '\0';
  name += key;
  name += '\0';
  name += host;
  return name;
}

}  // namespace

std::string LogFloodLimiter::Summary::text() const {
  return std::to_string(suppressed) + " similar messages from " + host +
         " suppressed in the last " + std::to_string(WINDOW.count()) + " seconds.";
}

LogFloodLimiter::LogFloodLimiter(std::size_t max_buckets) : max_buckets_(max_buckets) {}

LogFloodLimiter::Decision LogFloodLimiter::admit(const Origin& origin, std::string_view key,
                                                 std::string_view host, TimePoint now) {
  std::string name = bucket_name(origin, key, host);
  auto it = buckets_.find(name);
  if (it == buckets_.end()) {
    const std::size_t held = buckets_.size() - (buckets_.contains(OVERFLOW_BUCKET) ? 1 : 0);
    if (held < max_buckets_) {
      it = buckets_
               .emplace(std::move(name), Bucket{origin, std::string(host), now, next_sequence_++})
               .first;
    } else {
      // The overflow bucket speaks for every sender that found the table
      // full, with the logger of the line that opened its window.
      it = buckets_.find(OVERFLOW_BUCKET);
      if (it == buckets_.end()) {
        it = buckets_
                 .emplace(OVERFLOW_BUCKET,
                          Bucket{origin, std::string(OTHER_HOSTS), now, next_sequence_++})
                 .first;
      }
    }
  }
  Bucket& bucket = it->second;
  Decision decision;
  if (now >= bucket.window_start + WINDOW) {
    if (bucket.suppressed > 0)
      decision.ended = Summary{bucket.origin, bucket.host, bucket.suppressed};
    bucket.window_start = now;
    bucket.written = 0;
    bucket.suppressed = 0;
    bucket.sequence = next_sequence_++;
    if (it->first == OVERFLOW_BUCKET)
      bucket.origin = origin;
  }
  if (bucket.written < LINES_PER_WINDOW) {
    ++bucket.written;
    decision.write = true;
  } else {
    ++bucket.suppressed;
  }
  return decision;
}

std::vector<LogFloodLimiter::Summary> LogFloodLimiter::take(
    const std::function<bool(const Bucket&)>& done) {
  std::vector<const Bucket*> ended;
  for (const auto& [name, bucket] : buckets_) {
    if (done(bucket))
      ended.push_back(&bucket);
  }
  std::sort(ended.begin(), ended.end(),
            [](const Bucket* a, const Bucket* b) { return a->sequence < b->sequence; });
  std::vector<Summary> summaries;
  for (const Bucket* bucket : ended) {
    if (bucket->suppressed > 0)
      summaries.push_back(Summary{bucket->origin, bucket->host, bucket->suppressed});
  }
  std::erase_if(buckets_, [&](const auto& entry) { return done(entry.second); });
  return summaries;
}

std::vector<LogFloodLimiter::Summary> LogFloodLimiter::take_ended(TimePoint now) {
  return take([now](const Bucket& bucket) { return now >= bucket.window_start + WINDOW; });
}

std::vector<LogFloodLimiter::Summary> LogFloodLimiter::take_all() {
  return take([](const Bucket&) { return true; });
}

}  // namespace zolmar
