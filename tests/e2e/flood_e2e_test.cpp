// What outside senders can make the daemon spend, tried on the real daemon:
// half-open TLS connections, datagrams from a thousand addresses, metrics
// connections held open. Everything runs on loopback; the many source
// addresses are those of 127.0.0.0/8, which Linux lets any socket bind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/maind_runner.hpp"
#include "e2e/metrics_scrape.hpp"
#include "e2e/radclient_exchange.hpp"
#include "e2e/suite_peers.hpp"
#include "platform/radius/packet_codec.hpp"
#include "radius/radius_test_support.hpp"
#include "support/free_port.hpp"
#include "support/radsecproxy.hpp"
#include "support/test_pki.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace radius = platform::radius;

// A TCP socket bound to `from` and connected to 127.0.0.1:`port`; -1 when
// that fails.
int connect_from(const std::string& from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "127.{a}.{b}.{c}" for the n-th of many source addresses, from 127.{a}.0.1.
std::string loopback(int a, int n) {
  return "127." + std::to_string(a) + "." + std::to_string(n / 250) + "." +
         std::to_string(n % 250 + 1);
}

// Connections held open from many addresses, as an attacker holds them: a
// thread reopens those the server closed every `interval` and, when
// `request` is set, sends it on every connection as often (reading what
// comes back). Without a request the connections never send a byte.
class ConnectionHolders {
 public:
  ConnectionHolders(std::uint16_t port, int addresses, int per_address, int address_block,
                    std::string request = {}, std::chrono::milliseconds interval = 500ms)
      : port_(port), request_(std::move(request)), interval_(interval) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < per_address; ++i)
        holders_.push_back({loopback(address_block, a), -1});
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectionHolders() {
    stop_ = true;
    thread_.join();
    for (const auto& holder : holders_)
      if (holder.fd >= 0)
        ::close(holder.fd);
  }

  // Connections opened so far, reopenings included.
  int opened() const { return opened_; }
  // Answers read so far (with a request).
  int answered() const { return answered_; }

 private:
  struct Holder {
    std::string from;
    int fd;
  };

  void run() {
    auto next_round = std::chrono::steady_clock::now();
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= next_round) {
        next_round += interval_;
        for (auto& holder : holders_) {
          if (stop_)
            break;
          if (holder.fd >= 0) {
            send(holder);
            continue;
          }
          holder.fd = connect_from(holder.from, port_);
          if (holder.fd >= 0) {
            ++opened_;
            send(holder);
          }
        }
      }
      std::vector<pollfd> fds;
      for (const auto& holder : holders_)
        fds.push_back({holder.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
          continue;
        char buffer[16384];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          answered_ += std::string_view(buffer, static_cast<std::size_t>(n)).find("HTTP/1.1 ") !=
                               std::string_view::npos
                           ? 1
                           : 0;
          continue;
        }
        ::close(holders_[i].fd);
        holders_[i].fd = -1;
      }
    }
  }

  void send(const Holder& holder) const {
    if (!request_.empty() && holder.fd >= 0)
      (void)::send(holder.fd, request_.data(), request_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  std::uint16_t port_;
  std::string request_;
  std::chrono::milliseconds interval_;
  std::vector<Holder> holders_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& line : lines)
    n += line.find(part) != std::string::npos;
  return n;
}

std::string login(const std::string& user) {
  return "User-Name = \"" + user + "\"\nUser-Password = \"push\"\nMessage-Authenticator = 0x00\n";
}

// One daemon with one nocred server (over UDP, or over TLS with radsecproxy
// as its certificate holders) against the simulated service, which confirms
// every push after 100 ms.
class FloodEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = std::make_unique<SuitePeers>(SuitePeerOptions{.sim = ZolmarSimOptions{}, .pki = true});
  }
  static void TearDownTestSuite() { peers_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(peers_) << "a peer of the suite did not start";
    peers_->sim->reset();
    peers_->sim->answer_pushes("transactionConfirmed", 100ms);
    // The test holds a thousand sockets of its own.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  void TearDown() override {
    radsecproxies_.clear();
    if (HasFailure())
      std::cerr << "maind log:\n" << install_.tree().log_text();
  }

  // Starts the daemon with `server` and metrics on a free port; `wrapper`
  // goes in front of its command line.
  void start(nlohmann::json server, const std::vector<std::string>& wrapper = {}) {
    auto config = proxy_config(peers_->sim->base_url(), {}, {});
    config["PROXY"]["SERVERS"] = nlohmann::json::array({std::move(server)});
    metrics_port_ = static_cast<std::uint16_t>(unused_tcp_port());
    config["PROXY"]["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metrics_port_);
    install_.tree().write_config("config.json", config);
    ASSERT_EQ(install_.run({"start"}, wrapper).status, 0);
    pid_ = install_.wait_for_pid();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(install_.log_contains("Started listening.")) << install_.tree().log_text();
  }

  nlohmann::json udp_server() {
    port_ = free_udp_port();
    return proxy_config(peers_->sim->base_url(), {"nocred"}, {port_})["PROXY"]["SERVERS"][0];
  }

  nlohmann::json tls_server() {
    port_ = static_cast<std::uint16_t>(unused_tcp_port());
    auto entry = proxy_config(peers_->sim->base_url(), {"nocred"}, {port_})["PROXY"]["SERVERS"][0];
    entry["TRANSPORT"] = "tls";
    entry["TLS_CERT_FILE"] = peers_->pki->pem("server");
    entry["TLS_KEY_FILE"] = peers_->pki->key("server");
    entry["TLS_CLIENT_CA_FILE"] = peers_->pki->pem("ca");
    return entry;
  }

  Radsecproxy& certificate_holder() {
    radsecproxies_.push_back(std::make_unique<Radsecproxy>(RadsecproxyOptions{
        port_, peers_->pki->pem("ca"), peers_->pki->pem("client"), peers_->pki->key("client")}));
    return *radsecproxies_.back();
  }

  // A login through `holder`: Access-Accept within two seconds.
  void expect_quick_accept(const Radsecproxy& holder, const std::string& user) {
    const auto started = std::chrono::steady_clock::now();
    const auto answer = send_access_request(holder.udp_port(), login(user), 10);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer.code, "Access-Accept") << answer.transcript;
    EXPECT_LT(took, 2s) << user << " waited "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  }

  std::optional<double> metric(const std::string& series) const {
    return sample_value(scrape(metrics_port_), series);
  }

  static inline std::unique_ptr<SuitePeers> peers_;
  MaindInstall install_;
  std::vector<std::unique_ptr<Radsecproxy>> radsecproxies_;
  std::uint16_t port_ = 0;
  std::uint16_t metrics_port_ = 0;
  pid_t pid_ = -1;
};

// 1,024 connections that never start their handshake, from 64 addresses and
// reopened every second once closed, against a daemon limited to 1,024
// descriptors: a certificate holder connected before logs in as before, and
// one that connects during the flood completes its handshake and logs in,
// each answered within two seconds.
TEST_F(FloodEndToEnd, HalfOpenTlsConnectionsKeepNoCertificateHolderOut) {
  start(tls_server(), {"prlimit", "--nofile=1024:1024", "--"});
  if (HasFatalFailure())
    return;
  EXPECT_TRUE(install_.log_contains(
      "RADIUS over TLS: at most 192 connections and 64 handshakes under way per listener instead "
      "of 1024 and 64, to fit 1 listener(s) in a quarter of the open file descriptor limit of "
      "1024."));
  auto& before = certificate_holder();
  expect_quick_accept(before, "early");

  const auto flood_started = std::chrono::steady_clock::now();
  {
    ConnectionHolders flood(port_, 64, 16, 1, {}, 1s);
    ASSERT_TRUE(eventually([&] { return flood.opened() >= 2048; }, 30s))
        << "the flood opened " << flood.opened() << " connections";
    expect_quick_accept(before, "established");
    auto& during = certificate_holder();
    expect_quick_accept(during, "newcomer");
    EXPECT_GE(flood.opened(), 2048);
  }
  const auto flood_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - flood_started)
                                 .count();

  EXPECT_TRUE(process_alive(pid_));
  const auto lines = install_.tree().log_lines();
  EXPECT_EQ(count_lines(lines, "Too many open files"), 0u);
  // The handshakes the flood lost are logged within the limits of a key.
  const std::size_t failures = count_lines(lines, " - TLS handshake with 127.1.0.");
  EXPECT_GT(failures, 0u);
  EXPECT_LE(failures, static_cast<std::size_t>(100 * (flood_seconds / 10 + 2))) << flood_seconds;
  EXPECT_THAT(install_.tree().log_text(), HasSubstr("its place went to a newer connection"));
}

// Unsigned Access-Requests (dropped: nocred requires Message-Authenticator)
// from a thousand source addresses, five each: at most a hundred lines of
// the kind, then one line for the rest, and the count in the metrics.
TEST_F(FloodEndToEnd, SpoofedSendersCannotGrowTheLog) {
  start(udp_server());
  if (HasFatalFailure())
    return;
  const auto request =
      radius::encode_request(access_request("testing123", "mallory", "push"), false);
  for (int sender = 0; sender < 1000; ++sender) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, loopback(2, sender).c_str(), &source.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 5; ++i)
      (void)::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
    ::close(fd);
    if (sender % 50 == 49)
      std::this_thread::sleep_for(5ms);  // within the socket's receive buffer
  }
  // "... - {n} similar messages from {m} senders suppressed in the last 10
  // seconds."
  std::uint64_t held = 0, senders = 0;
  ASSERT_TRUE(install_.await_files([&] {
    for (const auto& line : install_.tree().log_lines()) {
      const auto end = line.find(" senders suppressed in the last 10 seconds.");
      const auto from = line.find(" similar messages from ");
      if (end == std::string::npos || from == std::string::npos)
        continue;
      const auto start = line.rfind(" - ", from) + 3;
      held = std::stoull(line.substr(start, from - start));
      senders = std::stoull(line.substr(from + 23, end - from - 23));
      return true;
    }
    return false;
  })) << "no summary line";

  const auto lines = install_.tree().log_lines();
  const std::size_t written = count_lines(lines, "Dropping invalid packet from 127.2.");
  EXPECT_EQ(written, 100u);
  EXPECT_EQ(count_lines(lines, " similar messages from "), 1u);
  const auto dropped =
      metric("zolmarauthproxy_requests_dropped_total{server=\"Server 1 \\\"nocred\\\" (127.0.0.1:" +
             std::to_string(port_) + ")\",reason=\"invalid_packet\"}");
  ASSERT_TRUE(dropped);
  // Most datagrams arrived, or the case shows nothing.
  EXPECT_GE(*dropped, 4000);
  EXPECT_EQ(static_cast<double>(written + held), *dropped);
  EXPECT_EQ(metric("zolmarauthproxy_log_lines_suppressed_total"), static_cast<double>(held));
  // The first hundred lines went to the first twenty senders.
  EXPECT_GE(senders, 900u);
  EXPECT_LE(senders, 980u);
}

// 32 connections from eight addresses that resend a GET every half second
// hold every place of the metrics endpoint; scrapes from another address
// are answered all the same.
TEST_F(FloodEndToEnd, KeptAliveConnectionsCannotHoldTheMetricsEndpoint) {
  start(udp_server());
  if (HasFatalFailure())
    return;
  ConnectionHolders holders(metrics_port_, 8, 4, 3,
                            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return holders.answered() >= 64; }, 20s))
      << holders.answered() << " answers";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("scrape " + std::to_string(i + 1));
    const std::string response = scrape(metrics_port_);
    EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_THAT(response, HasSubstr("zolmarauthproxy_requests_received_total"));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(holders.answered(), 64);
}

}  // namespace
}  // namespace zolmar::testing
