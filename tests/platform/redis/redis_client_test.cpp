#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tls_client.hpp"
#include "platform/redis/redis_client.hpp"
#include "platform/redis/redis_errors.hpp"
#include "support/misbehaving_peer.hpp"
#include "support/redis_sentinel_set.hpp"
#include "support/redis_server.hpp"
#include "support/run_on_loop.hpp"

namespace zolmar::platform::redis {
namespace {

namespace asio = boost::asio;
using testing::RedisServer;
using testing::run_on_loop;
using namespace std::chrono_literals;

std::string certs() {
  return std::string(ZOLMAR_SOURCE_DIR) + "/tools/zolmar_sim/certs/";
}

class RedisClientTest : public ::testing::Test {
 protected:
  RedisClientOptions options_for(const std::string& url) {
    RedisClientOptions options;
    options.endpoint = parse_redis_url(url);
    options.connect_timeout = 1s;
    options.command_timeout = 500ms;
    options.backoff_initial = 50ms;
    options.backoff_max = 200ms;
    options.on_change = [this](bool up, const std::string& reason) {
      changes_.push_back(up ? "up" : "down: " + reason);
    };
    return options;
  }

  std::vector<std::string> strings(std::vector<RespValue> replies) {
    std::vector<std::string> out;
    for (auto& reply : replies)
      out.push_back(reply.is_nil()                           ? "(nil)"
                    : reply.type == RespValue::Type::integer ? std::to_string(reply.integer)
                                                             : reply.text);
    return out;
  }

  // The failure text of one command, "" when it succeeded.
  std::string failure_of(RedisClient& client, std::vector<std::string> command) {
    try {
      (void)run_on_loop(io_, client.command(std::move(command)));
      return {};
    } catch (const RedisError& error) {
      return error.what();
    }
  }

  // Runs the loop until `condition` holds, for up to `limit` of loop time.
  template <typename Condition>
  bool run_until(Condition condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(20ms);
    return condition();
  }

  asio::io_context io_;
  std::vector<std::string> changes_;
};

TEST_F(RedisClientTest, LogsInSelectsTheDatabaseAndPipelinesInOrder) {
  testing::RedisServerOptions server_options;
  server_options.password = "store-pass";
  RedisServer redis(server_options);
  RedisClient client(io_.get_executor(), options_for(redis.url(2)));
  client.start();
  auto replies = run_on_loop(io_, client.pipeline({{"SET", "a", "1", "NX", "EX", "30"},
                                                   {"SET", "a", "2", "NX", "EX", "30"},
                                                   {"INCR", "n"},
                                                   {"GETDEL", "a"},
                                                   {"GET", "a"},
                                                   {"NOSUCHCOMMAND"}}));
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(strings(replies)[0], "OK");
  EXPECT_EQ(strings(replies)[1], "(nil)");
  EXPECT_EQ(strings(replies)[2], "1");
  EXPECT_EQ(strings(replies)[3], "1");
  EXPECT_EQ(strings(replies)[4], "(nil)");
  EXPECT_TRUE(replies[5].is_error());
  EXPECT_TRUE(client.connected());
  // The keys went to database 2.
  EXPECT_EQ(redis.cli({"-n", "2", "GET", "n"}), "1");
  EXPECT_EQ(redis.cli({"GET", "n"}), "");

  // Many commands from many coroutines at once share the one connection.
  int answered = 0;
  const std::vector<std::string> incr = {"INCR", "many"};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        io_,
        [&client, &answered, incr]() -> asio::awaitable<void> {
          auto reply = co_await client.command(incr);
          if (reply.type == RespValue::Type::integer)
            ++answered;
        },
        asio::detached);
  }
  EXPECT_TRUE(run_until([&] { return answered == 200; }));
  EXPECT_EQ(redis.cli({"-n", "2", "GET", "many"}), "200");
  // One connection of ours, and the one redis-cli asks with.
  const auto clients = redis.cli({"CLIENT", "LIST"});
  EXPECT_EQ(std::count(clients.begin(), clients.end(), '\n'), 1) << clients;
  EXPECT_EQ(changes_, std::vector<std::string>{"up"});
}

TEST_F(RedisClientTest, FailsFastWhileTheStoreIsDownAndRecoversWhenItIsBack) {
  RedisServer redis;
  RedisClient client(io_.get_executor(), options_for(redis.url()));
  client.start();
  EXPECT_EQ(failure_of(client, {"SET", "k", "v"}), "");

  redis.stop();
  // The command in flight when the store goes learns it from the closed
  // connection; later ones are refused at once, with the reason.
  EXPECT_NE(failure_of(client, {"GET", "k"}), "");
  ASSERT_TRUE(run_until([&] { return !client.connected(); }));
  const auto started = std::chrono::steady_clock::now();
  const auto refused = failure_of(client, {"GET", "k"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
  ASSERT_TRUE(run_until([&] { return client.last_failure() == "connection refused"; }))
      << client.last_failure();

  redis.start();
  ASSERT_TRUE(run_until([&] { return client.connected(); }));
  EXPECT_EQ(failure_of(client, {"SET", "k", "again"}), "");
  ASSERT_GE(changes_.size(), 3u);
  EXPECT_EQ(changes_.front(), "up");
  EXPECT_EQ(changes_.back(), "up");
  EXPECT_EQ(changes_[1].rfind("down: ", 0), 0u) << changes_[1];
  EXPECT_FALSE(refused.empty());
}

TEST_F(RedisClientTest, AWrongPasswordIsRefusedWithoutShowingIt) {
  testing::RedisServerOptions server_options;
  server_options.password = "right-pass";
  RedisServer redis(server_options);
  RedisClient client(io_.get_executor(),
                     options_for("redis://:wrong-pass@127.0.0.1:" + std::to_string(redis.port())));
  client.start();
  ASSERT_TRUE(run_until([&] { return !client.last_failure().empty(); }));
  EXPECT_EQ(client.last_failure().rfind("log-in refused: WRONGPASS", 0), 0u)
      << client.last_failure();
  EXPECT_EQ(client.last_failure().find("wrong-pass"), std::string::npos);
  EXPECT_FALSE(client.connected());
  EXPECT_NE(failure_of(client, {"PING"}), "");
}

TEST_F(RedisClientTest, PeersThatMisbehaveEndTheConnection) {
  struct Case {
    testing::MisbehavingPeer::Behaviour behaviour;
    std::string reply;
    std::string failure;
  };
  using Behaviour = testing::MisbehavingPeer::Behaviour;
  const std::vector<Case> cases = {
      {Behaviour::silent, "", "no reply within 0.5 seconds"},
      {Behaviour::reply, "!garbage\r\n", "protocol error: unknown reply type"},
      {Behaviour::reply, "$99999999\r\n", "protocol error: reply exceeds 1024 bytes"},
      {Behaviour::close, "", "the store closed the connection"},
  };
  for (const auto& c : cases) {
    testing::MisbehavingPeer peer(c.behaviour, c.reply);
    auto options = options_for("redis://127.0.0.1:" + std::to_string(peer.port()));
    options.max_reply_bytes = 1024;
    RedisClient client(io_.get_executor(), options);
    client.start();
    EXPECT_NE(failure_of(client, {"PING"}), "") << c.failure;
    ASSERT_TRUE(run_until([&] { return !client.last_failure().empty(); })) << c.failure;
    EXPECT_EQ(client.last_failure(), c.failure);
    EXPECT_FALSE(client.connected());
    client.stop();
  }
}

TEST_F(RedisClientTest, SpeaksTlsAndChecksTheCertificate) {
  testing::RedisServerOptions server_options;
  server_options.tls_cert = certs() + "test-server.pem";
  server_options.tls_key = certs() + "test-server.key";
  server_options.tls_ca = certs() + "test-ca.pem";
  RedisServer redis(server_options);

  auto trusted = options_for(redis.url());
  trusted.tls_context =
      std::make_shared<asio::ssl::context>(net::make_tls_client_context(certs() + "test-ca.pem"));
  RedisClient client(io_.get_executor(), trusted);
  client.start();
  EXPECT_EQ(failure_of(client, {"SET", "over", "tls"}), "");
  EXPECT_EQ(redis.cli({"GET", "over"}), "tls");

  // A certificate signed by a CA we do not trust.
  auto untrusted = options_for(redis.url());
  untrusted.tls_context = std::make_shared<asio::ssl::context>(
      net::make_tls_client_context(certs() + "other-host.pem"));
  RedisClient refused(io_.get_executor(), untrusted);
  refused.start();
  ASSERT_TRUE(run_until([&] { return !refused.last_failure().empty(); }));
  EXPECT_EQ(refused.last_failure().rfind("TLS handshake failed", 0), 0u) << refused.last_failure();
  EXPECT_FALSE(refused.connected());
}

// A store behind sentinels: the client finds the master through them,
// follows a failover with a sentinel down, and stays with the new master
// when the old one comes back as a replica.
TEST_F(RedisClientTest, FollowsTheMasterTheSentinelsNameThroughAFailover) {
  const std::string password = "sentinel-store-pass-5c1";
  const std::string sentinel_password = "sentinel-own-pass-2e8";
  testing::RedisSentinelSet set(password, sentinel_password);
  const auto options_with = [&](const std::string& url, const std::string& sentinels_password) {
    auto options = options_for(url);
    options.endpoint.sentinels->password = sentinels_password;
    return options;
  };
  const auto port_text = [&](std::size_t node) {
    return "127.0.0.1:" + std::to_string(set.node(node).port());
  };

  // A name the sentinels do not watch: no master, and every sentinel says so.
  auto unknown_url = set.url();
  unknown_url.replace(unknown_url.rfind('/'), std::string::npos, "/othername");
  RedisClient lost(io_.get_executor(), options_with(unknown_url, sentinel_password));
  lost.start();
  const auto no_master = failure_of(lost, {"SET", "k", "v"});
  EXPECT_THAT(no_master, ::testing::HasSubstr("no master known ("));
  EXPECT_THAT(no_master,
              ::testing::HasSubstr("sentinel 127.0.0.1:" + std::to_string(set.sentinel_port(2)) +
                                   ": does not know the master"));
  lost.stop();
  // Sentinels that refuse the password name no master either.
  RedisClient shut_out(io_.get_executor(), options_with(set.url(), "wrong-sentinel-pass"));
  shut_out.start();
  const auto not_let_in = failure_of(shut_out, {"SET", "k", "v"});
  EXPECT_THAT(not_let_in, ::testing::HasSubstr("no master known ("));
  EXPECT_THAT(not_let_in, ::testing::HasSubstr(": log-in refused: "));
  EXPECT_EQ(not_let_in.find("wrong-sentinel-pass"), std::string::npos) << not_let_in;
  shut_out.stop();

  auto options = options_with(set.url(), sentinel_password);
  // A pause after the loss far longer than a failover: only the
  // announcement can end it early.
  options.backoff_initial = 6s;
  options.backoff_max = 6s;
  RedisClient client(io_.get_executor(), std::move(options));
  client.start();
  ASSERT_TRUE(run_until([&] { return client.connected(); }));
  EXPECT_EQ(client.node(), port_text(0));
  EXPECT_EQ(failure_of(client, {"SET", "before", "1"}), "");

  // A sentinel down, then the master killed: the other two promote the
  // replica and announce it.
  set.stop_sentinel(0);
  const auto killed = std::chrono::steady_clock::now();
  set.node(0).kill();
  std::optional<std::chrono::steady_clock::duration> promoted;
  std::optional<std::chrono::steady_clock::duration> written;
  std::size_t refused = 0;
  while (!written && std::chrono::steady_clock::now() - killed < 30s) {
    if (!promoted && set.master_port(1) == set.node(1).port())
      promoted = std::chrono::steady_clock::now() - killed;
    if (failure_of(client, {"SET", "after", "1"}).empty())
      written = std::chrono::steady_clock::now() - killed;
    else
      ++refused;
    run_until([] { return false; }, 50ms);
  }
  ASSERT_TRUE(written.has_value()) << client.last_failure();
  ASSERT_TRUE(promoted.has_value());
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(client.node(), port_text(1));
  EXPECT_EQ(set.node(1).cli({"GET", "after"}), "1");
  std::cout << "failover: master killed, promotion seen after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*promoted).count()
            << " ms, first write after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*written).count() << " ms\n";
  // The first write follows the promotion closely, not a back-off.
  EXPECT_LT(*written - *promoted, 1s);

  // The old master back: the sentinels make it a replica, and the client
  // keeps writing to the new master.
  set.node(0).start();
  ASSERT_TRUE(testing::await_condition(
      [&] { return set.node(0).cli({"ROLE"}).rfind("slave", 0) == 0; }, 30s));
  EXPECT_EQ(failure_of(client, {"SET", "later", "2"}), "");
  EXPECT_EQ(client.node(), port_text(1));
  EXPECT_EQ(set.node(1).cli({"GET", "later"}), "2");
  for (const std::string& secret : {password, sentinel_password}) {
    for (const auto& change : changes_)
      EXPECT_EQ(change.find(secret), std::string::npos) << change;
    EXPECT_EQ(client.last_failure().find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace zolmar::platform::redis
