/*
 * Plays scripted steps against a flood limiter on an invented time line, so windows of ten seconds
 * pass without waiting. The helpers build steps and expected summaries, and run() feeds them in
 * order to one limiter, comparing how many lines were written and which summaries came back. State
 * lives in the limiter, so a step's result depends on the steps before it and their times must not
 * go backwards. The tests cover a bucket's ten lines, the overflow bucket of a full table, a key's
 * hundred lines across senders, and the wording of the summaries.
 */
#include "logging/log_flood_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zolmar {
namespace {

using namespace std::chrono_literals;
using Origin = LogFloodLimiter::Origin;
using Summary = LogFloodLimiter::Summary;

const Origin LISTENER{"zolmar.src.radius_server", "Server 1", LogLevel::warning};
constexpr const char* KEY = "droppingInvalidPacket";
constexpr const char* A = "192.0.2.1";
constexpr const char* B = "192.0.2.2";

// `count` lines of one bucket at one moment (how many are written, and the
// summary reported before the first of them), or a flush at that moment.
struct Step {
  // Offset from the start that run() uses, not from the previous step.
  std::chrono::milliseconds at;
  bool flush = false;
  Origin origin = LISTENER;
  std::string key = KEY;
  std::string host = A;
  int count = 1;
  int written = 0;
  // Expected with the first line of the step; run() requires that the later lines of the same step
  // bring no summary.
  std::optional<Summary> ended = std::nullopt;
  std::vector<Summary> summaries = {};  // of a flush
};

Step lines(std::chrono::milliseconds at, std::string host, int count, int written,
           std::optional<Summary> ended = std::nullopt) {
  // Names just the time; the other members keep their defaults, so the line belongs to LISTENER,
  // KEY and host A unless changed.
  Step step{at};
  step.host = std::move(host);
  step.count = count;
  step.written = written;
  step.ended = std::move(ended);
  return step;
}
Step lines_of(std::chrono::milliseconds at, Origin origin, std::string key, int count,
              int written) {
  Step step = lines(at, A, count, written);
  step.origin = std::move(origin);
  step.key = std::move(key);
  return step;
}
Step flush(std::chrono::milliseconds at, std::vector<Summary> summaries) {
  Step step{at};
  step.flush = true;
  step.summaries = std::move(summaries);
  return step;
}
// Leaves the sender count at its default, which sets a bucket's summary apart from a key's.
Summary held(std::string host, std::uint64_t count, Origin origin = LISTENER) {
  return Summary{std::move(origin), std::move(host), count};
}
// A key's surplus has no single host, so the host is empty and the number of senders takes its
// place.
Summary key_held(std::uint64_t count, std::uint64_t senders) {
  return Summary{LISTENER, {}, count, senders};
}

// Takes the limiter by reference, and each call counts from the same start, so a test can call it
// again with later times and carry on with the state left behind.
void run(LogFloodLimiter& limiter, const std::vector<Step>& steps) {
  const LogFloodLimiter::TimePoint start{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.flush) {
      EXPECT_EQ(limiter.take_ended(start + step.at), step.summaries);
      continue;
    }
    int written = 0;
    // The whole step happens at one moment, so a window can end before its first line but not
    // between its lines.
    for (int n = 0; n < step.count; ++n) {
      const auto decision = limiter.admit(step.origin, step.key, step.host, start + step.at);
      written += decision.write ? 1 : 0;
      const std::vector<Summary> expected =
          n == 0 && step.ended ? std::vector<Summary>{*step.ended} : std::vector<Summary>{};
      EXPECT_EQ(decision.summaries, expected);
    }
    // Compares the number written, not which lines they were.
    EXPECT_EQ(written, step.written);
  }
}

TEST(LogFloodLimiterTest, Scenarios) {
  // These three differ from LISTENER in one field each, so a bucket they share with it would show
  // that the field is left out of the comparison.
  const Origin other_server{LISTENER.channel, "Server 2", LogLevel::warning};
  const Origin other_level{LISTENER.channel, "Server 1", LogLevel::error};
  const Origin other_channel{"zolmar.src.auth.zolmar_authenticator", "Server 1", LogLevel::warning};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A window covers its first moment but not its last: opened at 0 ms it still holds at 9999 ms
  // and has ended at 10 s. In the fourth case the line at 12 s finds the window of 0 to 10 s over,
  // brings its summary and opens one that lasts until 22 s. In the fifth the two buckets of host A
  // end at 11 s and 12 s, so the flush at 12 s gives both, told apart by their counts 3 and 4.
  const std::vector<Case> cases = {
      {"ten lines per window, the rest reported once the window has ended",
       {lines(0ms, A, 15, 10), flush(9999ms, {}), flush(10s, {held(A, 5)}), flush(11s, {}),
        lines(11s, A, 12, 10), flush(21s, {held(A, 2)})}},
      {"the window opens with the bucket's first line",
       {lines(5s, A, 10, 10), lines(14999ms, A, 1, 0), flush(14999ms, {}),
        flush(15s, {held(A, 1)})}},
      {"a window with nothing held back ends without a line",
       {lines(0ms, A, 10, 10), flush(10s, {}), lines(10s, A, 10, 10), lines(19s, A, 1, 0)}},
      {"a line after an ended window that no flush reported brings its summary first",
       {lines(0ms, A, 11, 10), lines(12s, A, 11, 10, held(A, 1)), flush(21999ms, {}),
        flush(22s, {held(A, 1)})}},
      {"host and key each make a bucket, reported in the order they opened",
       {lines(0ms, B, 12, 10), lines(1s, A, 13, 10), lines_of(2s, LISTENER, "other", 14, 10),
        flush(10s, {held(B, 2)}), flush(12s, {held(A, 3), held(A, 4)})}},
      {"channel, server and level each make a bucket, and the summary goes as they went",
       {lines_of(0ms, other_server, KEY, 11, 10), lines_of(0ms, other_level, KEY, 12, 10),
        lines_of(0ms, other_channel, KEY, 13, 10), lines_of(0ms, LISTENER, KEY, 10, 10),
        flush(10s,
              {held(A, 1, other_server), held(A, 2, other_level), held(A, 3, other_channel)})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFloodLimiter limiter;
    run(limiter, c.steps);
  }
}

TEST(LogFloodLimiterTest, FullTableFoldsNewSendersIntoOneBucket) {
  LogFloodLimiter limiter(2);
  // With room for two buckets, the third and fourth sender share one: 6 lines and then 4 use up
  // its ten, and 5 of the last 9 are held back. It opened at 1 s, so it ends at 11 s, a second
  // after A and B.
  run(limiter, {
                   lines(0ms, A, 11, 10),
                   lines(0ms, B, 11, 10),
                   // Two spoofed senders share the overflow bucket's ten lines.
                   lines(1s, "198.51.100.1", 6, 6),
                   lines(2s, "198.51.100.2", 9, 4),
                   // A and B keep their own buckets.
                   lines(3s, A, 1, 0),
                   flush(10s, {held(A, 2), held(B, 1)}),
                   flush(11s, {held(std::string(LogFloodLimiter::OTHER_HOSTS), 5)}),
               });
  // Reported buckets leave the table, which is what makes room for new senders.
  EXPECT_EQ(limiter.size(), 0u);
  // With room again, a sender gets its own bucket.
  run(limiter, {lines(12s, "198.51.100.1", 11, 10), flush(22s, {held("198.51.100.1", 1)})});

  // The table never holds more than its buckets and the overflow bucket.
  LogFloodLimiter bounded(100);
  // 65536 different addresses, one per microsecond, take about 66 ms and so fall into a single
  // window.
  for (int i = 0; i < 65536; ++i) {
    bounded.admit(LISTENER, KEY, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                  LogFloodLimiter::TimePoint{} + std::chrono::microseconds(i));
  }
  EXPECT_EQ(bounded.size(), 101u);
  // The key's hundred lines went to the first hundred senders; the rest are
  // the key's, counted up to MAX_COUNTED_SENDERS senders.
  const auto summaries = bounded.take_ended(LogFloodLimiter::TimePoint{} + 11s);
  // One summary is all that is due: the first hundred senders had their only line written, and the
  // 65436 lines refused by the key are not reported a second time by the overflow bucket.
  EXPECT_EQ(summaries,
            std::vector<Summary>{key_held(65536 - 100, LogFloodLimiter::MAX_COUNTED_SENDERS)});
  // The total still stands after the summaries have been taken.
  EXPECT_EQ(bounded.suppressed_total(), 65536u - 100u);
}

// Many senders of one key: at most a hundred lines in a window, bucket
// summaries included, and one line for the key's surplus, whatever the
// number of senders.
TEST(LogFloodLimiterTest, AKeyWritesAtMostAHundredLinesAcrossItsSenders) {
  const auto sender = [](int i) {
    return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases;
  {
    Case c{"a thousand senders, one line each: a hundred lines and the key's summary", {}};
    // The last line comes at 999 ms, so the window opened at 0 ms covers them all, and 1000 lines
    // less 100 leave 900, one per sender.
    for (int i = 0; i < 1000; ++i)
      c.steps.push_back(lines(1ms * i, sender(i), 1, i < 100 ? 1 : 0));
    c.steps.push_back(flush(9999ms, {}));
    c.steps.push_back(flush(10s, {key_held(900, 900)}));
    c.steps.push_back(lines(10s, sender(0), 1, 1));
    cases.push_back(std::move(c));
  }
  {
    // A takes 10 of the key's hundred, so 90 of the 95 others are written. The 5 lines A's own
    // bucket held back are not part of the key's 5.
    Case c{"one sender over its ten and others over the key's hundred", {}};
    c.steps.push_back(lines(0ms, A, 15, 10));
    for (int i = 0; i < 95; ++i)
      c.steps.push_back(lines(1s, sender(i), 1, i < 90 ? 1 : 0));
    // The key's window ends with the bucket's: the key's summary first, then
    // the bucket's as the first line of the key's next window.
    c.steps.push_back(flush(10s, {key_held(5, 5), held(A, 5)}));
    cases.push_back(std::move(c));
  }
  {
    // The key's first window runs from 0 to 10 s and takes 1 + 10 + 89 = 100 lines, while A's
    // bucket, opened at 5 s, lasts until 15 s. By then the hundred lines at 11 s have filled the
    // key's next window, so A's one held line is added to the key's surplus and reported at 21 s.
    Case c{"a bucket's summary that finds the key full joins the key's count", {}};
    c.steps.push_back(lines(0ms, B, 1, 1));
    c.steps.push_back(lines(5s, A, 11, 10));
    for (int i = 0; i < 89; ++i)
      c.steps.push_back(lines(5s, sender(i), 1, 1));
    c.steps.push_back(flush(10s, {}));
    for (int i = 100; i < 200; ++i)
      c.steps.push_back(lines(11s, sender(i), 1, 1));
    c.steps.push_back(flush(15s, {}));
    c.steps.push_back(flush(21s, {key_held(1, 1)}));
    cases.push_back(std::move(c));
  }
  {
    Case c{"each key has its own hundred", {}};
    for (int i = 0; i < 101; ++i)
      c.steps.push_back(lines(0ms, sender(i), 1, i < 100 ? 1 : 0));
    c.steps.push_back(lines_of(1s, LISTENER, "other", 10, 10));
    c.steps.push_back(flush(10s, {key_held(1, 1)}));
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFloodLimiter limiter;
    run(limiter, c.steps);
  }
}

TEST(LogFloodLimiterTest, TakeAllReportsWindowsStillOpen) {
  LogFloodLimiter limiter;
  run(limiter, {lines(0ms, A, 12, 10), lines(5s, B, 10, 10)});
  // B wrote exactly ten lines and held none back, so it gets no summary although its window is
  // open too.
  EXPECT_EQ(limiter.take_all(), std::vector<Summary>{held(A, 2)});
  EXPECT_EQ(limiter.size(), 0u);
  EXPECT_EQ(held("192.0.2.9", 65526).text(),
            "65526 similar messages from 192.0.2.9 suppressed in the last 10 seconds.");
  EXPECT_EQ(key_held(3000, 1000).text(),
            "3000 similar messages from 1000 senders suppressed in the last 10 seconds.");
  // Senders are counted up to the limit and no further, so a count that has reached it reads as
  // "at least".
  EXPECT_EQ(key_held(9000, LogFloodLimiter::MAX_COUNTED_SENDERS).text(),
            "9000 similar messages from at least 4096 senders suppressed in the last 10 seconds.");
}

}  // namespace
}  // namespace zolmar
