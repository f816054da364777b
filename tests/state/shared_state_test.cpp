/*
 * Checks against a running redis-server that challenge States and request claims kept there behave
 * as one set, whichever proxy uses them. The fixture's helpers turn the stores' coroutines into
 * blocking calls by running the loop on the test's thread, so a connection makes progress only
 * while a test runs that loop. Where calls must overlap, the test spawns the coroutines itself and
 * drives the loop by hand. Results are looked at from two sides: the stores' own answers, with a
 * clock moved by hand, and direct queries for the keys and their times to live.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/state_store_error.hpp"
#include "platform/redis/redis_endpoint.hpp"
#include "state/redis_challenge_state_store.hpp"
#include "state/redis_duplicate_claims.hpp"
#include "state/shared_state_store.hpp"
#include "state/state_keys.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"
#include "support/run_on_loop.hpp"

namespace zolmar {
namespace {

using namespace std::chrono_literals;
using testing::run_on_loop;
using Issue = ChallengeStates::Issue;
using Verdict = ChallengeStates::Verdict;

// Two proxies sharing one redis-server: each has its own connection and its
// own store objects, on one test loop.
class SharedStateTest : public ::testing::Test {
 protected:
  // The log capture is one instance shared by all tests, so lines left by an earlier test would
  // otherwise satisfy or break the log checks here.
  SharedStateTest() : redis_(options()) { testing::LogCapture::instance().clear(); }

  static testing::RedisServerOptions options() {
    testing::RedisServerOptions options;
    // The last test searches error messages and the log for this exact text. Change it there too,
    // or those checks pass without proving anything.
    options.password = "store-pass";
    return options;
  }

  // Each call makes a separate connection, so two calls stand for two proxies. Objects given the
  // same returned store share its connection and fail together when it is down.
  std::shared_ptr<SharedStateStore> connect() {
    platform::redis::RedisClientOptions options;
    options.endpoint = platform::redis::parse_redis_url(redis_.url());
    // Short times keep the outage test quick: pauses between attempts of at most 100 ms fit many
    // times into its 5 s deadline.
    options.command_timeout = 500ms;
    options.backoff_initial = 50ms;
    options.backoff_max = 100ms;
    auto store = std::make_shared<SharedStateStore>(io_.get_executor(), options);
    store->start();
    return store;
  }

  std::shared_ptr<RedisChallengeStateStore> states(std::shared_ptr<SharedStateStore> store,
                                                   std::size_t max_states = 100,
                                                   std::size_t per_user = 2) {
    // All stores of a test read the same now_, so moving it once moves the time for every proxy.
    // The callback holds a pointer to the fixture, which outlives the stores made in a test body.
    return std::make_shared<RedisChallengeStateStore>(std::move(store), prefix_, max_states,
                                                      per_user, [this] { return now_; });
  }

  Issue issue(ChallengeStateStore& store, const std::string& state,
              const std::string& user = "alice", const std::string& client = "192.0.2.1") {
    return run_on_loop(io_, store.issue(state, {user, client}, user + "@example.com"));
  }
  ChallengeStates::Taken consume(ChallengeStateStore& store, const std::string& state,
                                 const std::string& user = "alice",
                                 const std::string& client = "192.0.2.1") {
    return run_on_loop(io_, store.consume(state, {user, client}));
  }

  // The time-to-live of every key in the store, seconds.
  std::vector<int> ttls() const {
    // The scan prints one key per line, and each is then asked for its TTL. Redis answers -1 for a
    // key without expiry and -2 for one that is gone, so both show up as values that are not
    // positive.
    std::vector<int> out;
    std::istringstream keys(redis_.cli({"--scan"}));
    for (std::string key; std::getline(keys, key);)
      out.push_back(std::stoi(redis_.cli({"TTL", key})));
    return out;
  }

  testing::RedisServer redis_;
  boost::asio::io_context io_;
  // Equal prefixes are what make the proxies share States and claims; a store built with another
  // server number works on different keys.
  const std::string prefix_ = server_key_prefix(1, ServerMode::challenge, "token-1");
  // Moves only when a test adds to it, and has no effect on the expiry that Redis itself applies
  // to the keys.
  ChallengeStates::TimePoint now_{};
};

TEST_F(SharedStateTest, AStateIssuedByOneProxyIsHonouredByAnotherOnce) {
  auto proxy_a = states(connect());
  auto proxy_b = states(connect());
  struct Step {
    const char* what;
    ChallengeStateStore& store;
    std::string state;
    std::string user;
    std::string client;
    Verdict verdict;
  };
  ASSERT_EQ(issue(*proxy_a, "S1"), Issue::issued);
  ASSERT_EQ(issue(*proxy_a, "S2"), Issue::issued);
  EXPECT_EQ(issue(*proxy_b, "S1", "bob"), Issue::taken);  // live already, whoever asks
  // The order matters, as each step works on what the earlier ones left. The fourth uses up S2
  // although it gets other_owner, so in the fifth even the rightful user and client find nothing.
  const std::vector<Step> steps = {
      {"the other proxy takes it", *proxy_b, "S1", "alice", "192.0.2.1", Verdict::found},
      {"replayed to the first", *proxy_a, "S1", "alice", "192.0.2.1", Verdict::unknown},
      {"replayed to the second", *proxy_b, "S1", "alice", "192.0.2.1", Verdict::unknown},
      {"another client", *proxy_b, "S2", "alice", "192.0.2.9", Verdict::other_owner},
      {"used up by that", *proxy_a, "S2", "alice", "192.0.2.1", Verdict::unknown},
      {"never issued", *proxy_a, "S3", "alice", "192.0.2.1", Verdict::unknown},
  };
  for (const auto& step : steps) {
    const auto taken = consume(step.store, step.state, step.user, step.client);
    EXPECT_EQ(taken.verdict, step.verdict) << step.what;
    // The stored e-mail comes back only with found; a caller who is not the owner must not learn
    // it.
    EXPECT_EQ(taken.email,
              step.verdict == Verdict::found ? UserEmail("alice@example.com") : std::nullopt)
        << step.what;
  }
}

TEST_F(SharedStateTest, LimitsHoldAcrossProxiesAndEveryKeyExpires) {
  auto proxy_a = states(connect(), 3, 2);
  auto proxy_b = states(connect(), 3, 2);
  // Per user across proxies: at the limit the user's oldest State goes,
  // whichever proxy issued it; a consumed State frees its place.
  EXPECT_EQ(issue(*proxy_a, "A1"), Issue::issued);
  EXPECT_EQ(issue(*proxy_b, "B1"), Issue::issued);
  // Alice holds A1 and B1, her limit of 2, so B2 pushes out A1, which the other proxy issued.
  // Consuming B1 then leaves only B2, and A3 fits without dropping anything.
  EXPECT_EQ(issue(*proxy_b, "B2"), Issue::issued_dropping_oldest);
  EXPECT_EQ(consume(*proxy_b, "A1").verdict, Verdict::unknown);
  EXPECT_EQ(consume(*proxy_a, "B1").verdict, Verdict::found);
  EXPECT_EQ(issue(*proxy_a, "A3"), Issue::issued);
  EXPECT_EQ(consume(*proxy_b, "B2").verdict, Verdict::found);
  // The server limit counts the States this proxy issued in the lifetime,
  // the dropped one too.
  EXPECT_EQ(issue(*proxy_a, "A4", "carol"), Issue::issued);
  // proxy_a has issued A1, A3 and A4, which fills its limit of 3. proxy_b has issued only B1 and
  // B2, so it can still take the same user with B5.
  EXPECT_EQ(issue(*proxy_a, "A5", "dave"), Issue::server_limit);
  EXPECT_EQ(issue(*proxy_b, "B5", "dave"), Issue::issued);
  // A full lifetime later the earlier issues no longer count against proxy_a. The keys stay in
  // Redis, whose time has not jumped, and are still there for the expiry check below.
  now_ += ChallengeStates::LIFETIME;
  EXPECT_EQ(issue(*proxy_a, "A6", "erin"), Issue::issued);

  auto claims = std::make_shared<RedisDuplicateClaims>(connect(), prefix_);
  EXPECT_TRUE(run_on_loop(io_, claims->claim("192.0.2.1", 1, {})));

  const auto all = ttls();
  // Without a minimum count the loop below would also pass on an empty store.
  EXPECT_GE(all.size(), 8u);
  for (int ttl : all) {
    EXPECT_GT(ttl, 0);  // -1 would be a key that never expires
    EXPECT_LE(ttl, 300);
  }
}

// Issues of one user from two proxies at once: the user keeps exactly as
// many States as the limit allows, listed once each, and every dropped one
// is gone from the store.
TEST_F(SharedStateTest, ConcurrentIssuesKeepTheUserLimitExactly) {
  auto proxy_a = states(connect(), 100, 2);
  auto proxy_b = states(connect(), 100, 2);
  std::vector<std::future<Issue>> issued;
  for (int i = 0; i < 6; ++i) {
    auto& proxy = i % 2 == 0 ? *proxy_a : *proxy_b;
    // Spawning only queues the coroutine, so all six issues are pending before the loop runs and
    // can interleave at their waits for Redis.
    issued.push_back(boost::asio::co_spawn(
        io_, proxy.issue("S" + std::to_string(i), {"alice", "192.0.2.1"}, std::nullopt),
        boost::asio::use_future));
  }
  io_.restart();
  // The futures are only polled: a blocking get() on this thread would wait forever, since the
  // same thread has to run the loop that completes them.
  while (std::any_of(issued.begin(), issued.end(), [](auto& result) {
    return result.wait_for(0s) != std::future_status::ready;
  })) {
    // Zero means that 10 s passed without any handler to run, or that the loop ran out of work;
    // either way the issues would never finish.
    ASSERT_NE(io_.run_one_for(10s), 0u);
  }
  int dropping = 0;
  for (auto& result : issued)
    dropping += result.get() == Issue::issued_dropping_oldest ? 1 : 0;
  // Six issues with room for two: the first two find a free place and each of the other four drops
  // one.
  EXPECT_EQ(dropping, 4);
  // Read before the loop below starts consuming States, so that it shows what the issues alone
  // left behind.
  const std::string listed = redis_.cli({"LRANGE", user_states_key(prefix_, "alice"), "0", "-1"});
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;  // two lines
  int live = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string state = "S" + std::to_string(i);
    // Which two survive depends on the interleaving, so every State is tried and compared with the
    // list. The names have equal length, so none can be found inside another.
    if (consume(*proxy_a, state).verdict == Verdict::found) {
      ++live;
      EXPECT_NE(listed.find(state), std::string::npos) << state;
    } else {
      EXPECT_EQ(listed.find(state), std::string::npos) << state;
    }
  }
  EXPECT_EQ(live, 2);
}

TEST_F(SharedStateTest, ARequestIsClaimedByOneProxyOnly) {
  auto proxy_a = std::make_shared<RedisDuplicateClaims>(connect(), prefix_);
  auto proxy_b = std::make_shared<RedisDuplicateClaims>(connect(), prefix_);
  auto other_server = std::make_shared<RedisDuplicateClaims>(
      connect(), server_key_prefix(2, ServerMode::challenge, "token-1"));
  platform::radius::Authenticator first{};
  first[0] = 1;
  platform::radius::Authenticator second{};
  second[0] = 2;
  // A claim is told apart by prefix, client address, number and authenticator together. Only an
  // exact repeat is refused, from the same proxy as well; changing any one of them, as the last
  // three calls do, makes a new claim.
  EXPECT_TRUE(run_on_loop(io_, proxy_a->claim("192.0.2.1", 7, first)));
  EXPECT_FALSE(run_on_loop(io_, proxy_b->claim("192.0.2.1", 7, first)));
  EXPECT_FALSE(run_on_loop(io_, proxy_a->claim("192.0.2.1", 7, first)));
  EXPECT_TRUE(run_on_loop(io_, proxy_b->claim("192.0.2.1", 7, second)));
  EXPECT_TRUE(run_on_loop(io_, proxy_b->claim("192.0.2.2", 7, first)));
  EXPECT_TRUE(run_on_loop(io_, other_server->claim("192.0.2.1", 7, first)));
  const auto key = request_claim_key(prefix_, "192.0.2.1", 7, first);
  const int ttl = std::stoi(redis_.cli({"TTL", key}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 30);
}

TEST_F(SharedStateTest, AStoreThatIsDownFailsEveryOperationByName) {
  auto store = connect();
  auto proxy = states(store);
  auto claims = std::make_shared<RedisDuplicateClaims>(store, prefix_);
  ASSERT_EQ(issue(*proxy, "S1"), Issue::issued);
  redis_.stop();
  const std::string name =
      "State store unavailable (redis 127.0.0.1:" + std::to_string(redis_.port()) + "): ";
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"issue", [&] { issue(*proxy, "S2"); }},
      {"consume", [&] { consume(*proxy, "S1"); }},
      {"claim", [&] { run_on_loop(io_, claims->claim("192.0.2.1", 1, {})); }},
  };
  // A success is recorded without leaving the loop, so the remaining operations are still tried.
  // An exception of another type is not caught and fails the test.
  for (const auto& [what, operation] : operations) {
    try {
      operation();
      ADD_FAILURE() << what << " succeeded";
    } catch (const StateStoreUnavailable& error) {
      EXPECT_EQ(std::string(error.what()).rfind(name, 0), 0u) << error.what();
      EXPECT_EQ(std::string(error.what()).find("store-pass"), std::string::npos);
    }
  }
  redis_.start();
  // Back within the longest pause, and the State issued before is gone with
  // the store's memory: nothing is let in by it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < deadline) {
    try {
      back = consume(*proxy, "S1").verdict == Verdict::unknown;
    } catch (const StateStoreUnavailable&) {
      // Reconnecting needs the loop to run, and a stopped loop must be restarted first; merely
      // sleeping here would never bring the connection back.
      io_.restart();
      io_.run_for(50ms);
    }
  }
  EXPECT_TRUE(back);
  EXPECT_TRUE(store->connected());
  // Each change of the connection is logged once, the password never.
  const std::string where = "(redis 127.0.0.1:" + std::to_string(redis_.port()) + ")";
  auto& log = testing::LogCapture::instance();
  EXPECT_TRUE(log.contains("State store connected " + where + "."));
  EXPECT_TRUE(log.contains("State store unavailable " + where + ": "));
  EXPECT_FALSE(log.contains("store-pass"));
}

}  // namespace
}  // namespace zolmar
