#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logging/logger.hpp"

namespace zolmar {

// Decides which of the lines that outside input causes are written. Lines
// are counted per bucket: the logger that writes them (channel, server name,
// level), the message key and the sender's address. A bucket's window opens
// with its first line and lasts WINDOW; its first LINES_PER_WINDOW lines are
// written, the rest only counted. When the window has ended, one summary
// line reports the count, with the level, channel and server of the bucket.
//
// The table is bounded: senders choose their addresses, so a flood of
// spoofed sources must not grow it. Once it holds `max_buckets` buckets, a
// line of any new (logger, key, address) goes to one shared overflow bucket,
// limited like any other and reported as coming from OTHER_HOSTS; buckets
// leave the table when their window has ended (take_ended).
//
// Not thread-safe: the logger guards it with a lock.
class LogFloodLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::size_t LINES_PER_WINDOW = 10;
  static constexpr std::chrono::seconds WINDOW{10};
  static constexpr std::size_t MAX_BUCKETS = 1024;
  static constexpr std::string_view OTHER_HOSTS = "other hosts";

  // Where a line goes; its summary goes the same way.
  struct Origin {
    std::string channel;
    std::string server_name;
    LogLevel level = LogLevel::info;
    bool operator==(const Origin&) const = default;
  };

  // The lines of one bucket held back in one window.
  struct Summary {
    Origin origin;
    std::string host;
    std::uint64_t suppressed = 0;
    bool operator==(const Summary&) const = default;

    // "{n} similar messages from {host} suppressed in the last 10 seconds."
    std::string text() const;
  };

  struct Decision {
    bool write = false;
    // The bucket's previous window had ended with lines held back and no
    // take_ended has reported it yet: its summary goes before this line.
    std::optional<Summary> ended;
  };

  // A max_buckets of 0 sends every line to the overflow bucket.
  explicit LogFloodLimiter(std::size_t max_buckets = MAX_BUCKETS);

  Decision admit(const Origin& origin, std::string_view key, std::string_view host, TimePoint now);

  // The summaries of windows ended by `now`, oldest window first; those
  // buckets (and those whose window ended with nothing held back) are
  // forgotten.
  std::vector<Summary> take_ended(TimePoint now);

  // Every count still held, whether its window has ended or not, and an empty
  // table: for the end of logging. Each window began less than WINDOW ago,
  // so the summary's wording holds.
  std::vector<Summary> take_all();

  // Buckets in the table, the overflow bucket included.
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    Origin origin;
    std::string host;
    TimePoint window_start;
    std::uint64_t sequence = 0;  // orders summaries by the bucket's first line
    std::size_t written = 0;
    std::uint64_t suppressed = 0;
  };

  std::vector<Summary> take(const std::function<bool(const Bucket&)>& done);

  std::size_t max_buckets_;
  std::uint64_t next_sequence_ = 0;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace zolmar
