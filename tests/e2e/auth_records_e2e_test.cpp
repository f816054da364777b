#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/maind_runner.hpp"
#include "e2e/metrics_scrape.hpp"
#include "e2e/peer_sections.hpp"
#include "e2e/radclient_exchange.hpp"
#include "e2e/suite_peers.hpp"
#include "support/free_port.hpp"
#include "support/freeradius_fixture.hpp"
#include "support/slapd_server.hpp"
#include "support/unix_datagram_receiver.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One login and the record it must leave: a request (with a State when the
// step answers a challenge) and the fields that tell why.
struct RecordRow {
  std::string name;
  std::size_t server;
  std::string user;
  std::string password;
  std::string code;  // radclient's name of the answer
  std::string result;
  std::string reason;
  Json source;  // the section name, or null
  Json method;  // "push", "totp", or null
  // Answers the challenge of the row before it, with its State.
  bool answers_challenge = false;
  // Sends a State no challenge ever issued.
  bool made_up_state = false;
};

// "0x6869" as radclient prints an octet string: "hi".
std::string octets_of_hex(const std::string& printed) {
  std::string octets;
  for (std::size_t i = 2; i + 1 < printed.size(); i += 2)
    octets.push_back(static_cast<char>(std::stoi(printed.substr(i, 2), nullptr, 16)));
  return octets;
}

// The daemon as an administrator runs it against one slapd, one FreeRADIUS and
// one simulated service, and the records file it writes.
class AuthRecordsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SlapdOptions slapd_options;
    slapd_options.extra_ldif = CAROL_LDIF;
    peers_ = std::make_unique<SuitePeers>(SuitePeerOptions{
        .slapd = slapd_options, .upstream = FreeRadiusOptions{}, .sim = ZolmarSimOptions{}});
  }
  static void TearDownTestSuite() { peers_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(peers_) << "a peer of the suite did not start";
    peers_->sim->reset();
  }
  void TearDown() override {
    if (HasFailure())
      std::cerr << "maind log:\n" << install_.tree().log_text() << "\nrecords:\n" << records_text();
  }

  std::filesystem::path records_file() const {
    return install_.tree().log_file().parent_path() / "authentications.log";
  }
  std::string records_text() const {
    std::ifstream in(records_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<Json> records() const {
    std::vector<Json> parsed;
    std::istringstream lines(records_text());
    for (std::string line; std::getline(lines, line);)
      parsed.push_back(Json::parse(line));
    return parsed;
  }

  // One server entry of `mode` on a free port with `sources`.
  Json server(const std::string& mode, const std::vector<std::string>& sources,
              const std::string& api) {
    ports_.push_back(free_udp_port());
    auto entry = proxy_config(api, {mode}, {ports_.back()})["PROXY"]["SERVERS"][0];
    if (!sources.empty())
      entry["AUTH_SOURCE"] = sources;
    return entry;
  }

  void start(const std::string& api, const std::vector<Json>& servers, const Json& sections,
             const Json& proxy_settings) {
    auto config = proxy_config(api, {}, {});
    config["PROXY"]["SERVERS"] = servers;
    config["PROXY"]["DEBUG"] = true;
    config["PROXY"].update(proxy_settings);
    for (const auto& [name, section] : sections.items())
      config[name] = section;
    std::filesystem::copy_file(peers_->slapd->ca_cert_path(),
                               install_.tree().config_dir() / "certs" / "directory-ca.pem");
    install_.tree().write_config("config.json", config);
    ASSERT_EQ(install_.run({"start"}).status, 0);
    pid_ = install_.wait_for_pid();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(install_.all_listening(servers.size())) << install_.tree().log_text();
  }

  void stop() {
    EXPECT_EQ(install_.run({"stop"}).status, 0);
    EXPECT_FALSE(process_alive(pid_));
  }

  // Sends every row in order, then checks that each left exactly one record,
  // in the same order, with the expected fields, and that no password,
  // code, State or secret reached the file.
  void expect_records(const std::vector<RecordRow>& rows) {
    std::set<std::string> secrets = {"testing123", "sim-secret", "token-1",
                                     SlapdServer::ADMIN_PASSWORD, peers_->upstream->secret()};
    std::string state;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      std::string attributes = "User-Name = \"" + row.user + "\"\nUser-Password = \"" +
                               row.password + "\"\nMessage-Authenticator = 0x00\n" +
                               "Calling-Station-Id = \"198.51.100.7\"\n";
      if (row.answers_challenge)
        attributes += "State = " + state + "\n";
      if (row.made_up_state)
        attributes += "State = 0x6d6164652d7570\n";
      if (row.password != "push")
        secrets.insert(row.password);
      const auto answer = send_access_request(ports_.at(row.server), attributes);
      EXPECT_EQ(answer.code, row.code) << answer.transcript;
      state = answer.state;
      if (!state.empty())
        secrets.insert(octets_of_hex(state));
    }
    ASSERT_TRUE(eventually([&] { return records().size() >= rows.size(); })) << records_text();
    // Nothing more comes: every answer was recorded once.
    std::this_thread::sleep_for(200ms);
    const auto lines = records();
    ASSERT_EQ(lines.size(), rows.size()) << records_text();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      const auto& line = lines[i];
      SCOPED_TRACE(row.name + ": " + line.dump());
      EXPECT_EQ(line["server"], row.server + 1);
      EXPECT_EQ(line["client"], "127.0.0.1");
      EXPECT_TRUE(line["client_name"].is_null());
      EXPECT_EQ(line["user"], row.user);
      EXPECT_EQ(line["end_user_ip"], "198.51.100.7");
      EXPECT_EQ(line["result"], row.result);
      EXPECT_EQ(line["reason"], row.reason);
      EXPECT_EQ(line["source"], row.source);
      EXPECT_EQ(line["method"], row.method);
      // A transaction is named exactly when a method was asked of the service.
      EXPECT_EQ(line["transaction"].is_string(), row.method.is_string());
      EXPECT_GE(line["duration_ms"].get<std::int64_t>(), 0);
    }
    const std::string text = records_text();
    for (const auto& secret : secrets) {
      // Short values ("x") turn up in any text.
      if (secret.size() >= 6) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
      }
    }
    struct stat info {};
    ASSERT_EQ(::stat(records_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
  }

  static inline std::unique_ptr<SuitePeers> peers_;
  MaindInstall install_;
  std::vector<std::uint16_t> ports_;
  pid_t pid_ = -1;
};

// Every reason a login can be given with a service that answers: one daemon
// with a server per set-up.
TEST_F(AuthRecordsEndToEnd, OneRecordPerAnsweredLoginWithItsReason) {
  peers_->sim->answer_pushes("transactionDenied", 100ms, "n-deny");
  peers_->sim->answer_pushes("transactionConfirmed", 100ms, "alice");
  const std::string api = peers_->sim->base_url();
  auto group_section = ldap_section(peers_->slapd->ldap_port());
  group_section["SECURITY_GROUP_DN"] = "cn=vpn,ou=groups,dc=example,dc=com";
  auto forward_section = radius_section(*peers_->upstream);
  forward_section["PROXY_REQUESTS"] = true;
  // In file order: each entry takes the next port.
  std::vector<Json> servers;
  servers.push_back(server("standard", {"LDAP"}, api));
  servers.push_back(server("standard", {"LDAP_GROUP"}, api));
  servers.push_back(server("nocred", {}, api));
  servers.push_back(server("challenge", {"LDAP"}, api));
  servers.back()["MAX_CHALLENGE_STATES"] = 1;
  servers.push_back(server("standard", {"RADIUS_FORWARD"}, api));
  const auto metrics_port = static_cast<std::uint16_t>(unused_tcp_port());
  start(api, servers,
        {{"LDAP", ldap_section(peers_->slapd->ldap_port())},
         {"LDAP_GROUP", group_section},
         {"RADIUS_FORWARD", forward_section}},
        {{"AUTH_TIMEOUT", 2}, {"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metrics_port)}});
  if (HasFatalFailure())
    return;
  const Json null = nullptr;
  expect_records({
      {"wrong password", 0, "alice", "wrong-pass", "Access-Reject", "reject", "wrong_password",
       "LDAP", null},
      {"unknown user", 0, "nobody", "nobody-pass", "Access-Reject", "reject", "unknown_user",
       "LDAP", null},
      {"confirmed push", 0, "alice", "alice-pass", "Access-Accept", "accept",
       "second_factor_confirmed", "LDAP", "push"},
      {"group miss", 1, "bob", "bob-pass", "Access-Reject", "reject", "not_in_group", "LDAP_GROUP",
       null},
      {"push denied", 2, "n-deny", "push", "Access-Reject", "reject", "second_factor_denied", null,
       "push"},
      {"push timed out", 2, "n-late", "push", "Access-Reject", "reject", "second_factor_timed_out",
       null, "push"},
      {"challenge sent", 3, "carol", "carol-pass", "Access-Challenge", "challenge",
       "challenge_sent", "LDAP", null},
      // The answer to a challenge carries no password: the first factor
      // was the first request's.
      {"code accepted", 3, "carol", "123456", "Access-Accept", "accept", "second_factor_confirmed",
       null, "totp", true},
      {"challenge for bob", 3, "bob", "bob-pass", "Access-Challenge", "challenge", "challenge_sent",
       "LDAP", null},
      {"code rejected", 3, "bob", "654321", "Access-Reject", "reject", "code_rejected", null,
       "totp", true},
      {"challenge for alice", 3, "alice", "alice-pass", "Access-Challenge", "challenge",
       "challenge_sent", "LDAP", null},
      // alice's State is live, and the server holds only one.
      {"cap reached", 3, "carol", "carol-pass", "Access-Reject", "reject", "limit_reached", "LDAP",
       null},
      {"invalid State", 3, "bob", "123456", "Access-Reject", "reject", "invalid_state", null, null,
       false, true},
      {"forwarded upstream answer", 4, "nobody", "nobody-pass", "Access-Reject", "reject",
       "forwarded", "RADIUS_FORWARD", null},
  });
  const auto lines = records();
  EXPECT_EQ(lines[2]["email"], "alice@example.com");
  EXPECT_EQ(lines[2]["mode"], "standard");
  EXPECT_EQ(lines[4]["mode"], "nocred");
  EXPECT_EQ(lines[7]["email"], "carol@example.com");
  EXPECT_EQ(lines[7]["mode"], "challenge");

  const auto exposition = scrape(metrics_port);
  EXPECT_EQ(
      sample_value(exposition,
                   "zolmarauthproxy_auth_records_total{result=\"reject\",reason=\"unknown_user\"}"),
      1.0);
  EXPECT_EQ(
      sample_value(exposition, "zolmarauthproxy_auth_records_dropped_total{destination=\"file\"}"),
      0.0);
  stop();
}

// The service cannot be reached: each server's fail mode answers, and the
// record says why either way. The same records also go to a syslog socket,
// graded by their result.
TEST_F(AuthRecordsEndToEnd, AnUnreachableServiceIsRecordedUnderEitherFailMode) {
  const std::string api = "http://127.0.0.1:" + std::to_string(unused_tcp_port());
  auto bypass = server("nocred", {}, api);
  bypass["FAIL_MODE"] = "bypass";
  UnixDatagramReceiver syslog(install_.tree().root() / "log.sock");
  ASSERT_TRUE(syslog.bound());
  start(api, {bypass, server("nocred", {}, api)}, Json::object(),
        {{"AUTH_LOG_SYSLOG", "unix:" + syslog.path().string()}});
  if (HasFatalFailure())
    return;
  const Json null = nullptr;
  expect_records({
      {"bypass", 0, "d-bypass", "push", "Access-Accept", "accept", "service_unreachable", null,
       null},
      {"deny", 1, "d-deny", "push", "Access-Reject", "reject", "service_unreachable", null, null},
  });
  // authpriv (10): info (6) for the accept, notice (5) for the reject; the
  // message is the file's line.
  const auto lines = records();
  const std::pair<std::string, std::size_t> expected[] = {{"<86>1 ", 0}, {"<85>1 ", 1}};
  for (const auto& [priority, index] : expected) {
    const auto message = syslog.next(std::chrono::seconds(5));
    ASSERT_TRUE(message) << "no syslog message for record " << index;
    EXPECT_EQ(message->substr(0, priority.size()), priority) << *message;
    EXPECT_NE(message->find(" zolmarauthproxy " + std::to_string(pid_) + " login - "),
              std::string::npos)
        << *message;
    EXPECT_EQ(Json::parse(message->substr(message->find(" login - ") + 9)), lines[index]);
  }
  stop();
}

}  // namespace
}  // namespace zolmar::testing
