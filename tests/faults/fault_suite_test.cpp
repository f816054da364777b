// Faults of the peers, end to end: the built daemon against the simulated
// service, slapd and silent or refusing peers of our own. Each case checks
// the answer every request got, the log line that explains it, and that the
// daemon goes on serving afterwards.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/maind_runner.hpp"
#include "e2e/peer_sections.hpp"
#include "e2e/suite_peers.hpp"
#include "platform/radius/packet_codec.hpp"
#include "radius/radius_test_support.hpp"
#include "support/free_port.hpp"
#include "support/slapd_server.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {
namespace {

namespace radius = platform::radius;
using ::testing::HasSubstr;

constexpr const char* SECRET = "testing123";
constexpr const char* TERMINATED = "Connection with Zolmar was terminated. Try again later.";

// A RADIUS client of our own on one UDP socket: sends Access-Requests with
// distinct identifiers and collects every answer, so that a test sees lost
// and duplicate answers as well as codes.
class RadiusProbe {
 public:
  struct Answer {
    int code = 0;
    std::string reply_message;
    int copies = 0;
  };

  explicit RadiusProbe(std::uint16_t server_port) : server_port_(server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      throw std::system_error(errno, std::generic_category(), "bind");
    // Room for a burst of answers read only later (the tests run as root).
    const int bytes = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  }
  ~RadiusProbe() { ::close(fd_); }
  RadiusProbe(const RadiusProbe&) = delete;
  RadiusProbe& operator=(const RadiusProbe&) = delete;

  // Sends a login; returns its identifier.
  std::uint8_t send(const std::string& user, const std::string& password) {
    const std::uint8_t id = next_id_++;
    auto packet = access_request(SECRET, user, password, id);
    requests_.emplace(id, packet);
    const std::string wire = radius::encode_request(packet);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server_port_);
    ::sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return id;
  }

  // Reads answers until `count` requests have one or `limit` has passed, then
  // a little longer for stray copies.
  std::map<std::uint8_t, Answer> collect(std::size_t count, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto stray_deadline = deadline;
    bool complete = false;
    while (std::chrono::steady_clock::now() < (complete ? stray_deadline : deadline)) {
      timeval wait{0, 100000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buffer[4096];
      const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
      if (size > 0)
        record(std::string(buffer, static_cast<std::size_t>(size)));
      if (!complete && answers_.size() >= count) {
        complete = true;
        stray_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      }
    }
    return answers_;
  }

  Answer collect_one(std::uint8_t id, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!answers_.contains(id) && std::chrono::steady_clock::now() < deadline)
      collect(answers_.size() + 1, std::chrono::seconds(1));
    return answers_.contains(id) ? answers_[id] : Answer{};
  }

 private:
  void record(const std::string& datagram) {
    if (datagram.size() < 20)
      return;
    const auto id = static_cast<std::uint8_t>(datagram[1]);
    auto request = requests_.find(id);
    if (request == requests_.end())
      return;
    if (!radius::verify_response_authenticator(datagram, request->second.authenticator(), SECRET)) {
      ADD_FAILURE() << "answer " << int(id) << " fails its Response Authenticator";
      return;
    }
    auto& answer = answers_[id];
    ++answer.copies;
    answer.code = static_cast<unsigned char>(datagram[0]);
    auto packet = radius::decode(datagram, SECRET, test_dictionary());
    auto messages = packet.values("Reply-Message");
    answer.reply_message = messages.empty() ? "" : messages.front().text();
  }

  std::uint16_t server_port_;
  int fd_ = -1;
  std::uint8_t next_id_ = 1;
  std::map<std::uint8_t, radius::Packet> requests_;
  std::map<std::uint8_t, Answer> answers_;
};

// A loopback port that never says a word: TCP, whose handshakes the kernel
// completes with nobody reading, or UDP, whose datagrams nobody answers.
class SilentServer {
 public:
  explicit SilentServer(int type) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::system_error(errno, std::generic_category(), "bind");
    if (type == SOCK_STREAM)
      ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One daemon per test against the suite's simulated service and slapd.
class FaultSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = std::make_unique<SuitePeers>(
        SuitePeerOptions{.slapd = SlapdOptions{}, .sim = ZolmarSimOptions{}});
  }
  static void TearDownTestSuite() { peers_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(peers_) << "a peer of the suite did not start";
    peers_->sim->reset();
    peers_->sim->set_auto_confirm(100);
  }
  void TearDown() override {
    // Debug logging is on: faults or not, no secret or password is logged.
    const auto log = install_.tree().log_text();
    for (const std::string secret :
         {"testing123", "sim-secret", "token-1", "upstream-secret", "alice-pass"})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    if (HasFailure())
      std::cerr << "maind log:\n" << log;
  }

  struct Server {
    std::string mode;
    std::vector<std::string> sources = {};
    std::string fail_mode = "deny";
  };

  // The daemon with `servers`, each on a free port; `api` replaces the
  // service address, `proxy` adds PROXY settings, `wrapper` goes in front of
  // the daemon's command line.
  void start(const std::vector<Server>& servers,
             const nlohmann::json& sections = nlohmann::json::object(), std::string api = {},
             const nlohmann::json& proxy = nlohmann::json::object(),
             const std::vector<std::string>& wrapper = {}) {
    auto config = proxy_config(api.empty() ? peers_->sim->base_url() : api, {}, {});
    config["PROXY"]["SERVERS"] = nlohmann::json::array();
    for (const auto& server : servers) {
      ports_.push_back(free_udp_port());
      auto entry = proxy_config(api, {server.mode}, {ports_.back()})["PROXY"]["SERVERS"][0];
      entry["FAIL_MODE"] = server.fail_mode;
      if (!server.sources.empty())
        entry["AUTH_SOURCE"] = server.sources;
      config["PROXY"]["SERVERS"].push_back(entry);
    }
    for (const auto& [name, section] : sections.items())
      config[name] = section;
    config["PROXY"]["DEBUG"] = true;  // packet dumps too
    for (const auto& [key, value] : proxy.items())
      config["PROXY"][key] = value;
    install_.tree().write_config("config.json", config);
    ASSERT_EQ(install_.run({"start"}, wrapper).status, 0);
    pid_ = install_.wait_for_pid();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(install_.all_listening(servers.size())) << install_.tree().log_text();
  }

  void stop() {
    EXPECT_EQ(install_.run({"stop"}).status, 0);
    EXPECT_FALSE(process_alive(pid_));
    EXPECT_FALSE(std::filesystem::exists(install_.pidfile()));
    EXPECT_TRUE(install_.log_contains("Stopped listening."));
  }

  // One login to server `server` and its answer.
  RadiusProbe::Answer login(const std::string& user, const std::string& password = "pw",
                            std::size_t server = 0) {
    RadiusProbe probe(ports_.at(server));
    return probe.collect_one(probe.send(user, password));
  }

  // The directory on `port`, plain unless told, answering within 2 s.
  static nlohmann::json directory(std::uint16_t port, const std::string& transport = "plain") {
    return ldap_section(port, transport, 2);
  }

  static inline std::unique_ptr<SuitePeers> peers_;
  MaindInstall install_;
  std::vector<std::uint16_t> ports_;
  pid_t pid_ = 0;
};

// The service misbehaving on its first call (init), once: the request gets
// the answer of the fail mode or a refusal, the log says why, and the next
// login goes through normally.
TEST_F(FaultSuite, ServiceFaultsEndInTheirAnswerAndTheNextLoginWorks) {
  struct Case {
    const char* name;
    nlohmann::json rule;
    const char* fail_mode;
    int code;
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {"answers 500",
       {{"endpoint", "init"}, {"status", 500}, {"raw", "Internal Server Error"}, {"times", 1}},
       "bypass",
       radius::ACCESS_REJECT,
       "Unexpected error during Zolmar 2fa."},
      {"answers garbage",
       {{"endpoint", "init"}, {"raw", "<html>not json</html>"}, {"times", 1}},
       "bypass",
       radius::ACCESS_REJECT,
       "Unexpected error during Zolmar 2fa."},
      {"answers after the time-out",
       {{"endpoint", "init"}, {"delay_ms", 12000}, {"times", 1}},
       "bypass",
       radius::ACCESS_ACCEPT,
       "Connection error occurred while connecting to Zolmar API"},
  };
  start({{"nocred", {}, "bypass"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers_->sim->add_rule(c.rule);
    const std::string user = std::string("fault-") + std::to_string(&c - cases.data());
    EXPECT_EQ(login(user).code, c.code);
    EXPECT_TRUE(install_.log_contains(c.log_line));
    EXPECT_EQ(login(user + "-next").code, radius::ACCESS_ACCEPT);
  }
  stop();
}

// The service refusing every connection: no API call can be made, so the fail
// mode decides, every time.
TEST_F(FaultSuite, UnreachableServiceFollowsTheFailMode) {
  const std::string api = "http://127.0.0.1:" + std::to_string(unused_tcp_port());
  start({{"nocred"}}, nlohmann::json::object(), api);
  EXPECT_EQ(login("carl").code, radius::ACCESS_REJECT);
  EXPECT_TRUE(install_.log_contains("Error occurred while connecting to the Zolmar socket."));
  EXPECT_EQ(login("dora").code, radius::ACCESS_REJECT);
  stop();
}

// The service cuts the Socket.IO connection while a push is pending: the
// waiting request is refused with the reason and the user may retry at once.
TEST_F(FaultSuite, EventsConnectionCutMidTransactionRefusesTheWaitingLogin) {
  peers_->sim->set_auto_confirm(std::nullopt);
  start({{"nocred"}});
  RadiusProbe probe(ports_[0]);
  const auto id = probe.send("erin", "pw");
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : peers_->sim->requests())
      if (call.value("endpoint", "") == "methodSSH")
        return true;
    return false;
  }));
  peers_->sim->disconnect_sockets();
  const auto answer = probe.collect_one(id);
  EXPECT_EQ(answer.code, radius::ACCESS_REJECT);
  EXPECT_EQ(answer.reply_message, TERMINATED);
  peers_->sim->set_auto_confirm(100);
  EXPECT_EQ(login("erin").code, radius::ACCESS_ACCEPT);  // no three-second block
  stop();
}

// A directory that refuses, goes silent or shows a certificate we do not
// trust, and an upstream RADIUS server that never answers: the login is
// refused with the reason in the log, within the source's time limit, and a
// second login is answered the same way instead of hanging.
TEST_F(FaultSuite, PrimarySourceFaultsRefuseTheLogin) {
  SilentServer silent_directory(SOCK_STREAM);
  SilentServer silent_upstream(SOCK_DGRAM);
  struct Case {
    const char* name;
    const char* section_name;
    nlohmann::json section;
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {"directory refusing", "LDAP_REFUSING",
       directory(static_cast<std::uint16_t>(unused_tcp_port())), "Connection refused"},
      {"directory silent", "LDAP_SILENT", directory(silent_directory.port()),
       "LDAP server did not answer the bind request within 2 seconds"},
      {"untrusted certificate", "LDAP_UNTRUSTED", directory(peers_->slapd->ldaps_port(), "ssl"),
       "certificate"},
      {"upstream RADIUS silent",
       "RADIUS_SILENT",
       {{"SERVER_IP", "127.0.0.1"},
        {"PORT", silent_upstream.port()},
        {"SECRET", "upstream-secret"},
        {"TIMEOUT", 1},
        {"RETRIES", 1}},
       "Radius: Connection failed due to exceeded timeout."},
  };
  std::vector<Server> servers;
  nlohmann::json sections = nlohmann::json::object();
  for (const auto& c : cases) {
    servers.push_back({"standard", {c.section_name}});
    sections[c.section_name] = c.section;
  }
  start(servers, sections);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto log_before = install_.tree().log_text().size();
    EXPECT_EQ(login("alice", "alice-pass", i).code, radius::ACCESS_REJECT);
    EXPECT_TRUE(install_.await_files([&] {
      return install_.tree().log_text().find(cases[i].log_line, log_before) != std::string::npos;
    }));
    EXPECT_EQ(login("alice", "alice-pass", i).code, radius::ACCESS_REJECT);
  }
  // No second factor was started for anyone.
  EXPECT_TRUE(peers_->sim->requests().empty());
  stop();
}

// SIGTERM (maind stop) while 100 logins wait for their push: each of them is
// refused with the reason before the daemon exits, exactly once, and the pid
// file is gone.
TEST_F(FaultSuite, StopWithOneHundredPendingLoginsRefusesEachOfThem) {
  peers_->sim->set_auto_confirm(std::nullopt);
  start({{"nocred"}});
  RadiusProbe probe(ports_[0]);
  constexpr int LOGINS = 100;
  for (int i = 0; i < LOGINS; ++i)
    probe.send("pending" + std::to_string(i), "pw");
  ASSERT_TRUE(eventually(
      [&] {
        int pushes = 0;
        for (const auto& call : peers_->sim->requests())
          pushes += call.value("endpoint", "") == "methodSSH";
        return pushes == LOGINS;
      },
      std::chrono::seconds(60)));
  stop();
  const auto answers = probe.collect(LOGINS, std::chrono::seconds(5));
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(LOGINS));
  for (const auto& [id, answer] : answers) {
    SCOPED_TRACE(int(id));
    EXPECT_EQ(answer.code, radius::ACCESS_REJECT);
    EXPECT_EQ(answer.reply_message, TERMINATED);
    EXPECT_EQ(answer.copies, 1);
  }
}

// What a process holds: threads and open descriptors, from /proc.
struct Holdings {
  int threads = 0;
  int descriptors = 0;
};
Holdings holdings_of(pid_t pid) {
  Holdings held;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0)
      held.threads = std::stoi(line.substr(8));
  }
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++held.descriptors;
  return held;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The attack that once let everyone in: a flood of signed logins for 2,000
// distinct users at a nocred server in fail mode bypass, with a slow service
// and the daemon limited to 1,024 descriptors. Nobody may get in without the
// second factor (the service confirms nothing), not the flood's users and not
// the one user who logs in after it; threads and descriptors stay bounded,
// the log stays short, and every request gets at most one answer.
TEST_F(FaultSuite, FloodOfUsersUnderADescriptorLimitLetsNobodyIn) {
  peers_->sim->set_auto_confirm(std::nullopt);
  peers_->sim->add_rule({{"endpoint", "init"}, {"delay_ms", 2000}});
  peers_->sim->add_rule({{"endpoint", "methodSSH"}, {"delay_ms", 2000}});
  start({{"nocred", {}, "bypass"}}, nlohmann::json::object(), {}, {{"AUTH_TIMEOUT", 10}},
        {"prlimit", "--nofile=1024:1024", "--"});
  ASSERT_FALSE(HasFatalFailure());
  // The daemon fits its service calls to the limit it was given.
  EXPECT_TRUE(install_.log_contains("MAX_SERVICE_CALLS lowered from 1000 to 512"));

  constexpr int PROBES = 8;
  constexpr int USERS_PER_PROBE = 250;
  std::vector<std::unique_ptr<RadiusProbe>> flood;
  for (int p = 0; p < PROBES; ++p) {
    flood.push_back(std::make_unique<RadiusProbe>(ports_[0]));
    for (int u = 0; u < USERS_PER_PROBE; ++u)
      flood.back()->send("flood-" + std::to_string(p) + "-" + std::to_string(u), "push");
  }
  Holdings most;
  const auto sample = [&] {
    const auto now = holdings_of(pid_);
    most.threads = std::max(most.threads, now.threads);
    most.descriptors = std::max(most.descriptors, now.descriptors);
  };
  sample();
  RadiusProbe late(ports_[0]);
  const auto target = late.send("target-user", "push");
  sample();
  const auto answer = late.collect_one(target, std::chrono::seconds(20));
  sample();
  EXPECT_NE(answer.code, radius::ACCESS_ACCEPT) << "the user after the flood was let in";

  // Every pending login has ended by the time-out; none of them with Accept.
  std::size_t answered = 0;
  for (auto& probe : flood) {
    sample();
    for (const auto& [id, got] : probe->collect(USERS_PER_PROBE, std::chrono::seconds(15))) {
      EXPECT_NE(got.code, radius::ACCESS_ACCEPT) << "flood login " << int(id) << " was let in";
      EXPECT_EQ(got.copies, 1) << "flood login " << int(id);
      ++answered;
    }
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(PROBES * USERS_PER_PROBE));
  // Every login on the loop's thread (and the resolver's); the descriptors
  // stayed under the limit.
  EXPECT_LE(most.threads, 4);
  EXPECT_LT(most.descriptors, 1024);

  const std::string log = install_.tree().log_text();
  EXPECT_EQ(log.find("bypassed"), std::string::npos);
  EXPECT_EQ(log.find("Too many open files"), std::string::npos);
  // The refusals of the flood are summarised, not written one by one.
  EXPECT_GT(count_of(log, "Limit MAX_SERVICE_CALLS of 512 reached."), 0u);
  EXPECT_LT(count_of(log, "Limit MAX_SERVICE_CALLS of 512 reached."), 100u);
  EXPECT_NE(log.find("similar messages from 127.0.0.1 suppressed in the last 10 seconds."),
            std::string::npos);
  EXPECT_TRUE(process_alive(pid_));
  stop();
}

}  // namespace
}  // namespace zolmar::testing
