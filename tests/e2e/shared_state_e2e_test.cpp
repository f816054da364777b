#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/maind_runner.hpp"
#include "e2e/metrics_scrape.hpp"
#include "e2e/peer_sections.hpp"
#include "e2e/radclient_exchange.hpp"
#include "e2e/suite_peers.hpp"
#include "radius/radius_test_support.hpp"
#include "support/nginx_udp_balancer.hpp"
#include "support/redis_sentinel_set.hpp"
#include "support/redis_server.hpp"
#include "support/slapd_server.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace radius = platform::radius;

constexpr const char* RADIUS_SECRET = "testing123";
constexpr const char* STORE_PASSWORD = "store-pass-7f3a";
constexpr const char* SENTINEL_PASSWORD = "sentinel-pass-c02d";

std::string login(const std::string& user, const std::string& password,
                  const std::string& state = {}) {
  std::string text = "User-Name = \"" + user + "\"\nUser-Password = \"" + password +
                     "\"\nMessage-Authenticator = 0x00\n";
  if (!state.empty())
    text += "State = " + state + "\n";
  return text;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// A UDP client socket on 127.0.0.1 that sends the same datagram wherever the
// test wants, from one source port.
class Datagrams {
 public:
  Datagrams() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    timeval limit{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Datagrams() { ::close(fd_); }
  void send(const std::string& datagram, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    (void)::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
  }
  std::optional<std::string> receive() const {
    char buffer[4096];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0)
      return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

// Two daemons sharing one redis-server, each with a challenge server and a
// standard server, and two nginx balancers in front of them (one per kind of
// server), round robin. Everything runs on 127.0.0.1 and is stopped by pid.
class SharedStateEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SlapdOptions slapd_options;
    for (const std::string user : {"carol", "dave", "erin"}) {
      slapd_options.extra_ldif += "dn: uid=" + user + ",ou=people,dc=example,dc=com\n" +
                                  "objectClass: inetOrgPerson\nuid: " + user + "\ncn: " + user +
                                  "\nsn: " + user + "\nuserPassword: " + user +
                                  "-pass\nmail: " + user + "@example.com\n\n";
    }
    peers_ = std::make_unique<SuitePeers>(
        SuitePeerOptions{.slapd = slapd_options, .sim = ZolmarSimOptions{}});
  }
  static void TearDownTestSuite() { peers_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(peers_) << "a peer of the suite did not start";
    peers_->sim->reset();
    peers_->sim->answer_pushes("transactionConfirmed", 1500ms);
    RedisServerOptions redis_options;
    redis_options.password = STORE_PASSWORD;
    redis_ = std::make_unique<RedisServer>(redis_options);
    store_url_ = redis_->url();
    connected_line_ =
        "State store connected (redis 127.0.0.1:" + std::to_string(redis_->port()) + ").";
    start_proxies();
  }

  // Two proxies on store_url_, and the balancers in front of them.
  void start_proxies() {
    for (auto& proxy : proxies_) {
      proxy.ports = {free_udp_port(), free_udp_port()};
      proxy.metrics_port = static_cast<std::uint16_t>(unused_tcp_port());
    }
    for (auto& proxy : proxies_)
      start(proxy);
    if (HasFatalFailure())
      return;
    challenge_ = std::make_unique<NginxUdpBalancer>(
        std::vector<std::uint16_t>{proxies_[0].ports[0], proxies_[1].ports[0]});
    standard_ = std::make_unique<NginxUdpBalancer>(
        std::vector<std::uint16_t>{proxies_[0].ports[1], proxies_[1].ports[1]});
  }

  void TearDown() override {
    challenge_.reset();
    standard_.reset();
    for (auto& proxy : proxies_) {
      const auto log = proxy.install.tree().log_text();
      // Neither the store's password nor a user's reaches the log.
      for (const std::string secret :
           {STORE_PASSWORD, SENTINEL_PASSWORD, "alice-pass", "carol-pass", "dave-pass"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
      if (HasFailure())
        std::cerr << "maind log (" << proxy.ports[0] << "):\n" << log;
    }
  }

  struct Proxy {
    MaindInstall install;
    std::vector<std::uint16_t> ports;
    std::uint16_t metrics_port = 0;
  };

  void start(Proxy& proxy) {
    auto config = proxy_config(peers_->sim->base_url(), {"challenge", "standard"}, proxy.ports);
    for (auto& server : config["PROXY"]["SERVERS"])
      server["AUTH_SOURCE"] = "LDAP";
    config["PROXY"]["DEBUG"] = true;
    config["PROXY"]["STATE_STORE"] = store_url_;
    config["PROXY"].update(extra_proxy_settings_);
    config["PROXY"]["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(proxy.metrics_port);
    config["LDAP"] = ldap_section(peers_->slapd->ldap_port());
    std::filesystem::copy_file(peers_->slapd->ca_cert_path(),
                               proxy.install.tree().config_dir() / "certs" / "directory-ca.pem");
    proxy.install.tree().write_config("config.json", config);
    ASSERT_EQ(proxy.install.run({"start"}).status, 0);
    ASSERT_GT(proxy.install.wait_for_pid(), 0);
    ASSERT_TRUE(proxy.install.log_contains(connected_line_)) << proxy.install.tree().log_text();
    ASSERT_TRUE(proxy.install.log_contains(
        "Server 2 \"standard\" (127.0.0.1:" + std::to_string(proxy.ports[1]) +
        ") - Started listening."));
  }

  std::string log(std::size_t proxy) const { return proxies_[proxy].install.tree().log_text(); }

  // What proxy `proxy`'s metrics say of its connection to the store.
  std::optional<double> store_connected(std::size_t proxy) const {
    return sample_value(scrape(proxies_[proxy].metrics_port),
                        "zolmarauthproxy_state_store_connected");
  }

  // The API calls of `endpoint` the service received for `user`.
  static std::size_t service_calls(const std::string& user, const std::string& endpoint) {
    std::size_t n = 0;
    for (const auto& request : peers_->sim->requests())
      n += request.value("username", "") == user && request.value("endpoint", "") == endpoint;
    return n;
  }

  static inline std::unique_ptr<SuitePeers> peers_;
  std::unique_ptr<RedisServer> redis_;
  std::string store_url_;
  nlohmann::json extra_proxy_settings_ = nlohmann::json::object();
  // The line each proxy logs once it has reached the store.
  std::string connected_line_;
  Proxy proxies_[2];
  std::unique_ptr<NginxUdpBalancer> challenge_;
  std::unique_ptr<NginxUdpBalancer> standard_;
};

TEST_F(SharedStateEndToEnd, AChallengeLoginSpreadOverTwoProxiesIsAcceptedOnce) {
  // Round robin: the first exchange reaches one proxy, the second the other.
  const auto challenge = send_access_request(challenge_->port(), login("alice", "alice-pass"));
  ASSERT_EQ(challenge.code, "Access-Challenge") << challenge.transcript;
  ASSERT_FALSE(challenge.state.empty()) << challenge.transcript;
  const auto answer =
      send_access_request(challenge_->port(), login("alice", "push", challenge.state));
  EXPECT_EQ(answer.code, "Access-Accept") << answer.transcript;
  EXPECT_EQ(count(log(0), "Sending challenge response back to user: alice") +
                count(log(1), "Sending challenge response back to user: alice"),
            1u);
  EXPECT_EQ(count(log(0), ") received from "), 1u);
  EXPECT_EQ(count(log(1), ") received from "), 1u);
  EXPECT_EQ(service_calls("alice", "methodSSH"), 1u);

  // The State is used up on both proxies.
  for (std::size_t proxy = 0; proxy < 2; ++proxy) {
    const auto replay =
        send_access_request(proxies_[proxy].ports[0], login("alice", "push", challenge.state));
    EXPECT_EQ(replay.code, "Access-Reject") << replay.transcript;
    EXPECT_TRUE(proxies_[proxy].install.log_contains(
        "Incorrect challenge state. User: alice has been denied access."))
        << "proxy " << proxy;
  }
  EXPECT_EQ(service_calls("alice", "methodSSH"), 1u);
}

TEST_F(SharedStateEndToEnd, ARetransmissionReachingTheOtherProxyStartsNoSecondPush) {
  const auto request = access_request(RADIUS_SECRET, "carol", "carol-pass", 42);
  const auto datagram = radius::encode_request(request, true);
  Datagrams client;
  // Through the balancer (which keeps a client's flow on one proxy while it
  // waits for the answer), then straight to each proxy: a client failing
  // over along its server list, or a balancer whose flow timed out, sends
  // the same bytes to the other proxy, from another source port.
  client.send(datagram, standard_->port());
  client.send(datagram, standard_->port());
  client.send(datagram, proxies_[0].ports[1]);
  client.send(datagram, proxies_[1].ports[1]);
  const auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(static_cast<int>(static_cast<unsigned char>((*reply)[0])), radius::ACCESS_ACCEPT);
  EXPECT_EQ(service_calls("carol", "init"), 1u);
  EXPECT_EQ(service_calls("carol", "methodSSH"), 1u);
  // Each proxy received the request; one of them left it to the other.
  EXPECT_GE(count(log(0), ") received from "), 1u);
  EXPECT_GE(count(log(1), ") received from "), 1u);
  EXPECT_GE(count(log(0) + log(1), ": another proxy handles it."), 1u);
}

// Unsigned requests that carry no password (a challenge server does not
// require Message-Authenticator) are refused before any claim: the flood
// writes nothing to the store, and a real login still claims its request.
TEST_F(SharedStateEndToEnd, RequestsRefusedAnywayWriteNothingToTheStore) {
  const auto writes = [&] {
    const std::string stats = redis_->cli({"INFO", "commandstats"});
    const auto at = stats.find("cmdstat_set:calls=");
    return at == std::string::npos ? 0 : std::stoi(stats.substr(at + 18));
  };
  const std::string keys_before = redis_->cli({"DBSIZE"});
  const int writes_before = writes();
  Datagrams client;
  for (int i = 0; i < 300; ++i) {
    const auto request = access_request(RADIUS_SECRET, "mallory", "", static_cast<std::uint8_t>(i));
    client.send(radius::encode_request(request, false), proxies_[i % 2].ports[i / 150]);
    const auto reply = client.receive();
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_EQ(static_cast<int>(static_cast<unsigned char>((*reply)[0])), radius::ACCESS_REJECT);
  }
  EXPECT_EQ(redis_->cli({"DBSIZE"}), keys_before);
  EXPECT_EQ(writes(), writes_before);

  const auto challenge = send_access_request(proxies_[0].ports[0], login("alice", "alice-pass"));
  ASSERT_EQ(challenge.code, "Access-Challenge") << challenge.transcript;
  EXPECT_GT(writes(), writes_before);
}

TEST_F(SharedStateEndToEnd, AStoreThatStopsRejectsWithItsLineAndLoginsRecoverWhenItIsBack) {
  for (std::size_t proxy = 0; proxy < 2; ++proxy)
    EXPECT_EQ(store_connected(proxy), 1.0) << "proxy " << proxy;
  redis_->stop();
  const std::string line =
      "State store unavailable (redis 127.0.0.1:" + std::to_string(redis_->port()) + "): ";
  for (std::size_t proxy = 0; proxy < 2; ++proxy) {
    ASSERT_TRUE(proxies_[proxy].install.log_contains(line)) << "proxy " << proxy;
    EXPECT_EQ(store_connected(proxy), 0.0) << "proxy " << proxy;
    // Both kinds of server, on each proxy: the challenge server cannot keep
    // the State, the standard server cannot claim the request.
    for (std::size_t server = 0; server < 2; ++server) {
      const std::string user = server == 0 ? "dave" : "erin";
      const auto answer =
          send_access_request(proxies_[proxy].ports[server], login(user, user + "-pass"));
      EXPECT_EQ(answer.code, "Access-Reject") << answer.transcript;
      EXPECT_TRUE(proxies_[proxy].install.log_contains("Access denied for user: " + user + "."))
          << "proxy " << proxy << ", server " << server;
    }
  }
  EXPECT_EQ(service_calls("dave", "init") + service_calls("erin", "init"), 0u);

  // Back: each proxy logs in again by itself, and a whole login across both
  // works.
  redis_->start();
  for (std::size_t proxy = 0; proxy < 2; ++proxy) {
    ASSERT_TRUE(proxies_[proxy].install.await_files([&] {
      return count(log(proxy), "State store connected") == 2;
    })) << "proxy "
        << proxy;
    EXPECT_EQ(store_connected(proxy), 1.0) << "proxy " << proxy;
  }
  const auto challenge = send_access_request(challenge_->port(), login("carol", "carol-pass"));
  ASSERT_EQ(challenge.code, "Access-Challenge") << challenge.transcript;
  const auto answer =
      send_access_request(challenge_->port(), login("carol", "push", challenge.state));
  EXPECT_EQ(answer.code, "Access-Accept") << answer.transcript;
}

// The same two proxies on a store that sentinels watch: a master, a replica
// and three sentinels.
class SentinelFailoverEndToEnd : public SharedStateEndToEnd {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers_) << "a peer of the suite did not start";
    peers_->sim->reset();
    peers_->sim->answer_pushes("transactionConfirmed", 100ms);
    sentinels_ = std::make_unique<RedisSentinelSet>(STORE_PASSWORD, SENTINEL_PASSWORD);
    store_url_ = sentinels_->url();
    extra_proxy_settings_ = {{"STATE_STORE_SENTINEL_PASSWORD", SENTINEL_PASSWORD}};
    connected_line_ = "State store connected (redis-sentinel mymaster, master 127.0.0.1:" +
                      std::to_string(sentinels_->node(0).port()) + ").";
    start_proxies();
  }

  std::unique_ptr<RedisSentinelSet> sentinels_;
};

// Logins go on through both proxies while the master is killed: they are
// refused with the store's line until the sentinels promote the replica, and
// work again without a restart as soon as it is announced. Every Accept had
// its push. The old master, back, is a replica the proxies never write to.
TEST_F(SentinelFailoverEndToEnd, LoginsSurviveTheLossOfTheMaster) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  for (std::size_t proxy = 0; proxy < 2; ++proxy) {
    const auto answer = send_access_request(proxies_[proxy].ports[1], login("erin", "erin-pass"));
    ASSERT_EQ(answer.code, "Access-Accept") << answer.transcript;
  }
  const pid_t pids[2] = {proxies_[0].install.wait_for_pid(), proxies_[1].install.wait_for_pid()};

  // One sentinel down (the proxies' subscription moves to another), then
  // the master dies.
  sentinels_->stop_sentinel(0);
  const auto pushes_before = service_calls("carol", "methodSSH");
  const auto killed = Clock::now();
  sentinels_->node(0).kill();
  std::optional<Clock::duration> promoted;
  std::optional<Clock::duration> working[2];
  std::size_t accepts = 0;
  std::size_t rejects = 0;
  for (std::size_t turn = 0; (!working[0] || !working[1]) && Clock::now() - killed < 40s; ++turn) {
    if (!promoted && sentinels_->master_port(1) == sentinels_->node(1).port())
      promoted = Clock::now() - killed;
    const std::size_t proxy = turn % 2;
    const auto answer =
        send_access_request(proxies_[proxy].ports[1], login("carol", "carol-pass"), 5);
    if (answer.code == "Access-Accept") {
      ++accepts;
      if (!working[proxy])
        working[proxy] = Clock::now() - killed;
    } else {
      ASSERT_EQ(answer.code, "Access-Reject") << answer.transcript;
      ++rejects;
      // Refused only while no master is known.
      EXPECT_FALSE(working[proxy].has_value()) << "proxy " << proxy << " turn " << turn;
    }
  }
  ASSERT_TRUE(promoted.has_value());
  ASSERT_TRUE(working[0] && working[1]) << log(0) << log(1);
  std::cout << "timeline: master killed at 0 ms, promotion seen at " << ms(*promoted)
            << " ms, first working login at " << ms(*working[0]) << " ms (proxy 1) and "
            << ms(*working[1]) << " ms (proxy 2); " << rejects << " refused, " << accepts
            << " accepted\n";
  for (std::size_t proxy = 0; proxy < 2; ++proxy) {
    EXPECT_LT(*working[proxy] - *promoted, 5s) << "proxy " << proxy;
    EXPECT_TRUE(
        proxies_[proxy].install.log_contains("State store unavailable (redis-sentinel mymaster): "))
        << "proxy " << proxy;
    EXPECT_TRUE(proxies_[proxy].install.log_contains(
        "State store connected (redis-sentinel mymaster, master 127.0.0.1:" +
        std::to_string(sentinels_->node(1).port()) + ")."))
        << "proxy " << proxy;
    // The same process all along: no restart.
    EXPECT_EQ(::kill(pids[proxy], 0), 0) << "proxy " << proxy;
  }
  EXPECT_GT(rejects, 0u);
  EXPECT_EQ(service_calls("carol", "methodSSH") - pushes_before, accepts);

  // The old master back, made a replica by the sentinels: a challenge login
  // spread over both proxies keeps its State on the new master.
  sentinels_->node(0).start();
  ASSERT_TRUE(await_condition(
      [&] { return sentinels_->node(0).cli({"ROLE"}).rfind("slave", 0) == 0; }, 30s));
  const auto challenge = send_access_request(challenge_->port(), login("alice", "alice-pass"));
  ASSERT_EQ(challenge.code, "Access-Challenge") << challenge.transcript;
  const auto answer =
      send_access_request(challenge_->port(), login("alice", "push", challenge.state));
  EXPECT_EQ(answer.code, "Access-Accept") << answer.transcript;
  for (std::size_t proxy = 0; proxy < 2; ++proxy)
    EXPECT_EQ(log(proxy).find("READONLY"), std::string::npos) << "proxy " << proxy;
}

}  // namespace
}  // namespace zolmar::testing
