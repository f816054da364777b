/*
 * Drives the duplicate cache with a clock the tests set, so lifetimes and evictions are checked
 * without waiting. A request goes in through check, its reply through record_reply, and a later
 * check of the same key and authenticator must return that reply. The scenario table covers
 * matching and expiry in a roomy cache; the other tests cover the limits on entry count and bytes,
 * where the entry nearest to expiry has to leave first.
 */
#include "radius/duplicate_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zolmar {
namespace {

using namespace std::chrono_literals;
using Verdict = DuplicateCache::Verdict;
using Key = DuplicateCache::Key;

// Two authenticators are equal exactly when their fill bytes are, so a step can name one by a
// small number.
platform::radius::Authenticator auth(std::uint8_t fill) {
  platform::radius::Authenticator result;
  result.fill(fill);
  return result;
}

const Key A{"192.0.2.1", 40000, 7};

// A cache whose clock the test sets.
struct TestCache {
  // The clock lambda holds this object's address, so a copied or moved TestCache would carry a
  // cache that still reads the clock of the original. Construct it in place.
  explicit TestCache(std::size_t capacity = DuplicateCache::DEFAULT_CAPACITY,
                     std::size_t byte_capacity = DuplicateCache::DEFAULT_BYTE_CAPACITY)
      : cache(capacity, byte_capacity, [this] { return start + elapsed; }) {}

  // start and elapsed stand before cache because members are initialised in declaration order: the
  // clock is then readable from the moment the cache is constructed.
  DuplicateCache::TimePoint start{};
  std::chrono::milliseconds elapsed{0};
  DuplicateCache cache;
};

// One call on the cache at a moment: a received request (check) or a sent
// reply (record_reply when `reply` is set and `expect` is not).
struct Step {
  // Measured from the start of the scenario, not from the previous step.
  std::chrono::milliseconds at;
  Key key;
  std::uint8_t authenticator;
  std::optional<Verdict> expect;  // a check, with this verdict
  std::string reply;              // for a check: the reply expected; else the reply sent
};

// Without a reply argument the check must return an empty reply, which is what new and in-progress
// requests are held to.
Step receive(std::chrono::milliseconds at, Key key, std::uint8_t a, Verdict expect,
             std::string reply = {}) {
  return {at, std::move(key), a, expect, std::move(reply)};
}
Step answer(std::chrono::milliseconds at, Key key, std::uint8_t a, std::string reply) {
  return {at, std::move(key), a, std::nullopt, std::move(reply)};
}

TEST(DuplicateCacheTest, Scenarios) {
  // Each of these differs from A in exactly one field, so a cache that ignored that field would
  // take its request for a retransmission of A.
  const Key other_host{"192.0.2.2", 40000, 7};
  const Key other_port{"192.0.2.1", 40001, 7};
  const Key other_id{"192.0.2.1", 40000, 8};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Lifetimes end exactly at 30 s: a request seen at 0 is still in progress at 29999 ms and new at
  // 30 s. A reply restarts the span, so one sent at 20 s is served at 49999 ms and gone at 50 s. A
  // key holds one authenticator at a time: once 2 has replaced 1, a request with 1 counts as new
  // again.
  const std::vector<Case> cases = {
      {"retransmission in progress is dropped",
       {receive(0ms, A, 1, Verdict::new_request), receive(1s, A, 1, Verdict::in_progress),
        receive(2s, A, 1, Verdict::in_progress)}},
      {"answered retransmission gets the reply sent",
       {receive(0ms, A, 1, Verdict::new_request), answer(1s, A, 1, "accept-1"),
        receive(2s, A, 1, Verdict::answered, "accept-1"),
        receive(3s, A, 1, Verdict::answered, "accept-1")}},
      {"a later reply of the same request replaces the first",
       {receive(0ms, A, 1, Verdict::new_request), answer(1s, A, 1, "challenge"),
        answer(2s, A, 1, "reject"), receive(3s, A, 1, Verdict::answered, "reject")}},
      {"new authenticator is a new request and takes the key over",
       {receive(0ms, A, 1, Verdict::new_request), answer(1s, A, 1, "accept-1"),
        receive(2s, A, 2, Verdict::new_request), receive(3s, A, 2, Verdict::in_progress),
        receive(4s, A, 1, Verdict::new_request)}},
      {"late reply of a request whose key was taken over is not kept",
       {receive(0ms, A, 1, Verdict::new_request), receive(1s, A, 2, Verdict::new_request),
        answer(2s, A, 1, "old"), receive(3s, A, 2, Verdict::in_progress)}},
      {"host, port and identifier each make a key",
       {receive(0ms, A, 1, Verdict::new_request), receive(0ms, other_host, 1, Verdict::new_request),
        receive(0ms, other_port, 1, Verdict::new_request),
        receive(0ms, other_id, 1, Verdict::new_request), answer(1s, other_port, 1, "for-port"),
        receive(2s, A, 1, Verdict::in_progress), receive(2s, other_host, 1, Verdict::in_progress),
        receive(2s, other_port, 1, Verdict::answered, "for-port"),
        receive(2s, other_id, 1, Verdict::in_progress)}},
      {"unanswered request is forgotten after 30 s",
       {receive(0ms, A, 1, Verdict::new_request), receive(29999ms, A, 1, Verdict::in_progress),
        receive(30s, A, 1, Verdict::new_request), receive(31s, A, 1, Verdict::in_progress)}},
      {"retransmissions do not extend the life of an entry",
       {receive(0ms, A, 1, Verdict::new_request), receive(20s, A, 1, Verdict::in_progress),
        receive(30s, A, 1, Verdict::new_request)}},
      {"answered entry lives 30 s from its reply",
       {receive(0ms, A, 1, Verdict::new_request), answer(20s, A, 1, "accept"),
        receive(49999ms, A, 1, Verdict::answered, "accept"),
        receive(50s, A, 1, Verdict::new_request)}},
      {"reply after the entry expired is remembered",
       {receive(0ms, A, 1, Verdict::new_request), answer(45s, A, 1, "late"),
        receive(46s, A, 1, Verdict::answered, "late")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache for each case, so no entry or clock reading carries over.
    TestCache t;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // The clock must be set before the call, since the cache reads the time through it.
      t.elapsed = step.at;
      if (!step.expect) {
        t.cache.record_reply(step.key, auth(step.authenticator), step.reply);
        continue;
      }
      const auto seen = t.cache.check(step.key, auth(step.authenticator));
      EXPECT_EQ(seen.verdict, *step.expect);
      // Compared for every verdict, so a reply handed out with a new or in-progress request fails
      // too.
      EXPECT_EQ(seen.reply, step.reply);
    }
  }
}

TEST(DuplicateCacheTest, FullCacheEvictsTheEntryNearestToExpiry) {
  TestCache t(3);
  const Key b{"192.0.2.1", 40000, 2};
  const Key c{"192.0.2.1", 40000, 3};
  const Key d{"192.0.2.1", 40000, 4};
  EXPECT_EQ(t.cache.check(A, auth(1)).verdict, Verdict::new_request);
  t.elapsed = 1s;
  EXPECT_EQ(t.cache.check(b, auth(1)).verdict, Verdict::new_request);
  t.elapsed = 2s;
  EXPECT_EQ(t.cache.check(c, auth(1)).verdict, Verdict::new_request);
  t.elapsed = 3s;
  // The entries would expire at 30 s (A), 31 s (b) and 32 s (c). This reply moves A to 33 s, which
  // leaves b nearest to expiry although A came in first.
  t.cache.record_reply(A, auth(1), "a");  // A now lives longest

  // Full: the new request is taken and b, the oldest, goes.
  t.elapsed = 4s;
  EXPECT_EQ(t.cache.check(d, auth(1)).verdict, Verdict::new_request);
  EXPECT_EQ(t.cache.size(), 3u);
  EXPECT_EQ(t.cache.check(c, auth(1)).verdict, Verdict::in_progress);
  EXPECT_EQ(t.cache.check(A, auth(1)).verdict, Verdict::answered);
  EXPECT_EQ(t.cache.check(d, auth(1)).verdict, Verdict::in_progress);
  // b is new again, and pushes c out.
  EXPECT_EQ(t.cache.check(b, auth(1)).verdict, Verdict::new_request);
  // Now A, due at 33 s, is nearest to expiry, ahead of d and b at 34 s, so taking c in again
  // pushes A out.
  EXPECT_EQ(t.cache.check(c, auth(1)).verdict, Verdict::new_request);
  EXPECT_EQ(t.cache.size(), 3u);

  // A reply for a forgotten request in a full cache also evicts.
  t.cache.record_reply(Key{"192.0.2.9", 1, 1}, auth(1), "x");
  EXPECT_EQ(t.cache.size(), 3u);

  // Expired entries are dropped as time passes.
  t.elapsed = 60s;
  // Everything stored so far was due by 34 s. This one check clears it all and leaves just the new
  // entry for A.
  EXPECT_EQ(t.cache.check(A, auth(1)).verdict, Verdict::new_request);
  EXPECT_EQ(t.cache.size(), 1u);
}

TEST(DuplicateCacheTest, BytesBoundTheCacheAndTheEntryNearestToExpiryGoesFirst) {
  // Room for three entries of 4 KB replies, whatever the entry count allows.
  const std::size_t reply = 4000;
  // The cost of an answered entry as the cache counts it: a fixed overhead, the host text twice,
  // and the reply. The exact comparisons with bytes() below rely on this formula.
  const std::size_t entry = DuplicateCache::entry_overhead() + 2 * A.host.size() + reply;
  // Three and a half entries: three answered ones fit, while a fourth would exceed the bound by
  // half an entry. The entry count stays at its default so that bytes alone decide.
  TestCache t(DuplicateCache::DEFAULT_CAPACITY, 3 * entry + entry / 2);
  auto key = [](std::uint8_t id) { return Key{A.host, A.port, id}; };
  for (std::uint8_t id = 1; id <= 3; ++id) {
    t.elapsed = std::chrono::seconds(id);
    EXPECT_EQ(t.cache.check(key(id), auth(1)).verdict, Verdict::new_request);
    // Each reply repeats its own digit, "1" for id 1, so a reply returned for the wrong key shows
    // up.
    t.cache.record_reply(key(id), auth(1), std::string(reply, char('0' + id)));
  }
  EXPECT_EQ(t.cache.size(), 3u);
  EXPECT_EQ(t.cache.bytes(), 3 * entry);

  // A fourth reply does not fit: the oldest entry (1) goes, the others stay.
  t.elapsed = 4s;
  EXPECT_EQ(t.cache.check(key(4), auth(1)).verdict, Verdict::new_request);
  t.cache.record_reply(key(4), auth(1), std::string(reply, '4'));
  EXPECT_LE(t.cache.bytes(), t.cache.byte_capacity());
  EXPECT_EQ(t.cache.size(), 3u);
  EXPECT_EQ(t.cache.check(key(2), auth(1)).reply, std::string(reply, '2'));
  EXPECT_EQ(t.cache.check(key(4), auth(1)).reply, std::string(reply, '4'));
  // Ask for key 1 last: the check stores it again as a new request, which could push out the
  // entries tested above.
  EXPECT_EQ(t.cache.check(key(1), auth(1)).verdict, Verdict::new_request);  // forgotten

  // A flood of distinct requests with large replies never passes the bound,
  // and what leaves the cache gives its bytes back.
  for (int i = 0; i < 1000; ++i) {
    // The identifier has only 256 values, so the port moves on after each round: i = 255 gives
    // port 1000 with id 255, i = 256 gives port 1001 with id 0. All 1000 keys are distinct.
    const Key flood{"198.51.100.7", static_cast<std::uint16_t>(1000 + i / 256),
                    static_cast<std::uint8_t>(i % 256)};
    t.cache.check(flood, auth(9));
    t.cache.record_reply(flood, auth(9), std::string(reply, 'f'));
    // The clock stands at 4 s throughout the loop, so nothing expires and eviction alone has to
    // hold the bound.
    ASSERT_LE(t.cache.bytes(), t.cache.byte_capacity()) << i;
  }
  t.elapsed = 10min;
  t.cache.check(A, auth(2));
  EXPECT_EQ(t.cache.size(), 1u);
  // The entry left has no reply yet, so it costs only the overhead and its host; any bytes still
  // counted for departed entries would show here.
  EXPECT_EQ(t.cache.bytes(), DuplicateCache::entry_overhead() + 2 * A.host.size());
}

TEST(DuplicateCacheTest, ZeroCapacityStillKeepsTheLatestRequest) {
  // Zero for both limits is raised to a working minimum: one entry, with enough bytes for a reply
  // of MAX_PACKET_SIZE.
  TestCache t(0, 0);
  EXPECT_EQ(t.cache.capacity(), 1u);
  EXPECT_EQ(t.cache.check(A, auth(1)).verdict, Verdict::new_request);
  EXPECT_EQ(t.cache.check(A, auth(1)).verdict, Verdict::in_progress);
  // The largest reply a RADIUS packet can be still fits.
  const std::string largest(platform::radius::MAX_PACKET_SIZE, 'r');
  t.cache.record_reply(A, auth(1), largest);
  EXPECT_EQ(t.cache.check(A, auth(1)).reply, largest);
}

}  // namespace
}  // namespace zolmar
