#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "logging/logger.hpp"

namespace zolmar {

// Decides which of the lines that outside input causes are written. Lines
// are counted twice: per bucket (the logger that writes them: channel,
// server name and level; the message key; the sender's address) and per key
// (the same without the address). Each opens a window with its first line
// that lasts WINDOW.
//
// A bucket writes its first LINES_PER_WINDOW lines of a window and counts
// the rest; once the window has ended, one summary line reports the count,
// with the level, channel and server of the bucket.
//
// Senders of datagrams choose their addresses, so a limit per sender alone
// lets the volume grow with the number of senders. A key therefore writes
// at most KEY_LINES_PER_WINDOW lines of a window, the buckets' summaries
// included; whatever is held back beyond that (and the summaries that find
// no room) is reported by one line for the key once its window has ended:
// "{n} similar messages from {m} senders suppressed in the last 10 seconds."
// The senders are told apart up to MAX_COUNTED_SENDERS per window.
//
// The table of buckets is bounded too: once it holds `max_buckets` buckets,
// a line of any new (logger, key, address) goes to one shared overflow
// bucket, limited like any other and reported as coming from OTHER_HOSTS;
// buckets and keys leave the tables when their window has ended
// (take_ended). The keys come from the code, not from the senders.
//
// Not thread-safe: the logger guards it with a lock.
class LogFloodLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::size_t LINES_PER_WINDOW = 10;
  static constexpr std::size_t KEY_LINES_PER_WINDOW = 100;
  static constexpr std::chrono::seconds WINDOW{10};
  static constexpr std::size_t MAX_BUCKETS = 1024;
  static constexpr std::size_t MAX_COUNTED_SENDERS = 4096;
  static constexpr std::string_view OTHER_HOSTS = "other hosts";

  // Where a line goes; its summary goes the same way.
  struct Origin {
    std::string channel;
    std::string server_name;
    LogLevel level = LogLevel::info;
    bool operator==(const Origin&) const = default;
  };

  // The lines held back in one window: of one bucket (`host` set), or of a
  // key across its senders (`host` empty, `senders` set).
  struct Summary {
    Origin origin;
    std::string host;
    std::uint64_t suppressed = 0;
    std::uint64_t senders = 0;
    bool operator==(const Summary&) const = default;

    // "{n} similar messages from {host} suppressed in the last 10 seconds."
    // or "{n} similar messages from {m} senders suppressed in the last 10
    // seconds." ("from at least {m} senders" past MAX_COUNTED_SENDERS).
    std::string text() const;
  };

  struct Decision {
    bool write = false;
    // Summaries of windows that had ended with lines held back and that no
    // take_ended has reported yet: they go before this line.
    std::vector<Summary> summaries;
  };

  // A max_buckets of 0 sends every line to the overflow bucket.
  explicit LogFloodLimiter(std::size_t max_buckets = MAX_BUCKETS);

  Decision admit(const Origin& origin, std::string_view key, std::string_view host, TimePoint now);

  // The summaries of windows ended by `now`: the buckets' (oldest window
  // first, as far as their key has room), then the keys'. Those buckets and
  // keys (and those whose window ended with nothing held back) are
  // forgotten.
  std::vector<Summary> take_ended(TimePoint now);

  // Every count still held, whether its window has ended or not, and empty
  // tables: for the end of logging. Each window began less than WINDOW ago,
  // so the summary's wording holds.
  std::vector<Summary> take_all();

  // Buckets in the table, the overflow bucket included.
  std::size_t size() const { return buckets_.size(); }
  // Every line held back so far, whichever limit held it.
  std::uint64_t suppressed_total() const { return suppressed_total_; }

 private:
  struct Bucket {
    Origin origin;
    std::string host;
    std::string key_name;  // the key's entry of the window's first line
    TimePoint window_start;
    std::uint64_t sequence = 0;  // orders summaries by the bucket's first line
    std::size_t written = 0;
    std::uint64_t suppressed = 0;
  };
  struct KeyWindow {
    Origin origin;
    TimePoint window_start;
    std::uint64_t sequence = 0;
    std::size_t written = 0;
    std::uint64_t suppressed = 0;
    std::unordered_set<std::size_t> senders = {};  // hashes of their addresses
  };

  // The key's window, opened when there is none, and opened anew (its
  // summary into `due`) when `now` is given and the window has ended.
  KeyWindow& key_window(const std::string& name, const Origin& origin, std::optional<TimePoint> now,
                        std::vector<Summary>& due);
  // A bucket's summary as a line of its key: written when the key has room,
  // else held back in the key's count.
  void pass(KeyWindow& window, Summary summary, std::vector<Summary>& due);
  void hold(KeyWindow& window, std::string_view host, std::uint64_t lines);
  std::vector<Summary> take(const std::function<bool(TimePoint start)>& done,
                            std::optional<TimePoint> now);

  std::size_t max_buckets_;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t suppressed_total_ = 0;
  std::unordered_map<std::string, Bucket> buckets_;
  std::unordered_map<std::string, KeyWindow> keys_;
};

// The lines Logger::limited has held back since the process started, by
// either limit (for the metrics).
std::uint64_t suppressed_log_lines();

}  // namespace zolmar
