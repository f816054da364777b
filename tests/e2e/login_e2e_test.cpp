#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/maind_runner.hpp"
#include "support/freeradius_fixture.hpp"
#include "support/slapd_server.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What radclient saw: the code of the answer ("" when none came) and the
// attributes printed after it.
struct Answer {
  std::string code;
  std::string attributes;
  std::string transcript;
};

// One Access-Request through radclient to the daemon on `port`.
Answer send_access_request(std::uint16_t port, const std::string& attributes,
                           int timeout_seconds = 20) {
  const auto result =
      run_program({"radclient", "-x", "-r", "1", "-t", std::to_string(timeout_seconds),
                   "127.0.0.1:" + std::to_string(port), "auth", "testing123"},
                  {}, attributes);
  Answer answer;
  answer.transcript = result.standard_output + result.standard_error;
  const auto received = result.standard_output.find("Received ");
  if (received != std::string::npos) {
    const auto code_start = received + std::string("Received ").size();
    const auto code_end = result.standard_output.find(' ', code_start);
    answer.code = result.standard_output.substr(code_start, code_end - code_start);
    answer.attributes = result.standard_output.substr(code_end);
  }
  return answer;
}

// The value of the State attribute as radclient prints it ("0x..."), or "".
std::string state_of(const Answer& answer) {
  const std::string label = "State = ";
  const auto at = answer.attributes.find(label);
  if (at == std::string::npos)
    return {};
  const auto start = at + label.size();
  return answer.attributes.substr(start, answer.attributes.find_first_of(" \r\n", start) - start);
}

// Every password and second-factor answer a test sent, and every secret of a
// configuration it wrote: none of them may ever reach the log.
std::set<std::string>& never_logged() {
  static std::set<std::string> values;
  return values;
}

std::string login(const std::string& user, const std::string& password) {
  if (password != "push" && password != "email")  // method names, logged by design
    never_logged().insert(password);
  // Signed like a gateway of today does it (mode nocred drops unsigned
  // requests); radclient fills in the placeholder.
  return "User-Name = \"" + user + "\"\nUser-Password = \"" + password +
         "\"\nMessage-Authenticator = 0x00\n";
}

// The daemon as an administrator runs it, against one slapd, one FreeRADIUS
// and one simulated service shared by the whole suite. The service confirms
// every push 500 ms after it was requested, except bob's, which it denies.
class LoginEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SlapdOptions slapd_options;
    slapd_options.extra_ldif =
        "dn: uid=carol,ou=people,dc=example,dc=com\n"
        "objectClass: inetOrgPerson\nuid: carol\ncn: carol\nsn: carol\n"
        "userPassword: carol-pass\nmail: carol@example.com\n\n";
    slapd_ = new SlapdServer(slapd_options);
    upstream_ = new FreeRadiusServer();
    sim_ = new ZolmarSim();
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete upstream_;
    delete slapd_;
    sim_ = nullptr;
    upstream_ = nullptr;
    slapd_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(slapd_ && upstream_ && sim_) << "a peer of the suite did not start";
    sim_->reset();
    sim_->add_rule({{"endpoint", "methodSSH"},
                    {"user", "bob"},
                    {"then", {{"event", "transactionDenied"}, {"delay_ms", 500}}}});
    sim_->add_rule({{"endpoint", "methodSSH"},
                    {"then", {{"event", "transactionConfirmed"}, {"delay_ms", 500}}}});
  }

  void TearDown() override {
    // Debug logging is on and dumps every packet: still no secret or
    // password may appear in the log, whatever the mode.
    const auto log = install_.tree().log_text();
    for (const auto& value : never_logged()) {
      if (value.size() >= 6) {  // shorter ones ("x") turn up in any text
        EXPECT_EQ(log.find(value), std::string::npos) << "\"" << value << "\" is in the log";
      }
    }
    never_logged().clear();
    if (HasFailure())
      std::cerr << "maind log:\n" << log;
  }

  // Records the secrets of a configuration (any depth).
  static void record_secrets(const nlohmann::json& value) {
    static const std::set<std::string> secret_keys = {
        "RADIUS_SECRET", "ZOLMAR_SECRET", "ZOLMAR_TOKEN", "SECRET", "ACCESS_USER_PASSWORD"};
    if (value.is_array()) {
      for (const auto& item : value)
        record_secrets(item);
    } else if (value.is_object()) {
      for (const auto& [key, item] : value.items()) {
        if (secret_keys.contains(key) && item.is_string())
          never_logged().insert(item.get<std::string>());
        record_secrets(item);
      }
    }
  }

  // A server of `mode` on a free port with `sources`; nocred takes none.
  nlohmann::json server(const std::string& mode, const std::vector<std::string>& sources = {}) {
    const auto port = free_udp_port();
    auto entry = proxy_config(sim_->base_url(), {mode}, {port})["PROXY"]["SERVERS"][0];
    if (!sources.empty())
      entry["AUTH_SOURCE"] = sources;
    servers_.push_back({mode, port});
    return entry;
  }

  static nlohmann::json ldap_section() {
    return {{"HOST", "127.0.0.1"},
            {"PORT", slapd_->ldap_port()},
            {"TIMEOUT", 5},
            {"SEARCH_DN", SlapdServer::BASE_DN},
            {"USERNAME_ATTRIBUTE", "uid"},
            {"ACCESS_USER_DN", SlapdServer::ADMIN_DN},
            {"ACCESS_USER_PASSWORD", SlapdServer::ADMIN_PASSWORD},
            {"TRANSPORT_TYPE", "starttls"}};
  }

  static nlohmann::json radius_section(bool proxy_requests) {
    return {{"SERVER_IP", "127.0.0.1"},
            {"PORT", upstream_->port()},
            {"SECRET", upstream_->secret()},
            {"TIMEOUT", 2},
            {"RETRIES", 1},
            {"PROXY_REQUESTS", proxy_requests},
            {"REQUIRE_MESSAGE_AUTHENTICATOR", true}};
  }

  // Writes the configuration (the LDAP CA goes to the default certificate
  // directory) and starts the daemon; returns once every server listens.
  void start(const std::vector<nlohmann::json>& servers,
             nlohmann::json sections = nlohmann::json::object(),
             const std::vector<std::string>& whitelist = {}) {
    auto config = proxy_config(sim_->base_url(), {}, {});
    config["PROXY"]["SERVERS"] = servers;
    config["PROXY"]["DEBUG"] = true;  // packet dumps too
    if (!whitelist.empty()) {
      config["PROXY"]["USE_HOSTS_WHITELIST"] = true;
      install_.tree().write_config("hosts.json", nlohmann::json(whitelist));
    }
    for (const auto& [name, section] : sections.items())
      config[name] = section;
    std::filesystem::copy_file(slapd_->ca_cert_path(),
                               install_.tree().config_dir() / "certs" / "directory-ca.pem");
    install_.tree().write_config("config.json", config);
    record_secrets(config);

    ASSERT_EQ(install_.run({"start"}).status, 0);
    pid_ = install_.wait_for_pid();
    ASSERT_GT(pid_, 0);
    for (std::size_t i = 0; i < servers_.size(); ++i)
      ASSERT_TRUE(install_.log_contains(server_name(i) + " - Started listening."))
          << install_.tree().log_text();
  }

  std::string server_name(std::size_t index) const {
    return "Server " + std::to_string(index + 1) + " \"" + servers_[index].mode +
           "\" (127.0.0.1:" + std::to_string(servers_[index].port) + ")";
  }
  std::uint16_t port(std::size_t index) const { return servers_[index].port; }

  // `maind stop`: the daemon is gone and every listener logged its stop.
  void stop() {
    EXPECT_EQ(install_.run({"stop"}).status, 0);
    EXPECT_FALSE(process_alive(pid_));
    EXPECT_FALSE(std::filesystem::exists(install_.pidfile()));
    for (std::size_t i = 0; i < servers_.size(); ++i)
      EXPECT_TRUE(install_.log_contains(server_name(i) + " - Stopped listening."))
          << server_name(i);
  }

  struct LoginCase {
    std::size_t server;
    std::string user;
    std::string password;
    std::string code;                // expected answer
    std::string reply_message = {};  // expected Reply-Message, when any
  };

  // Sends every case in order. A user's wrong password comes before the
  // right one: after an answer the coordinator turns the user away for a few
  // seconds.
  void expect_answers(const std::vector<LoginCase>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE("server " + std::to_string(c.server + 1) + ", " + c.user + " / " + c.password);
      const auto answer = send_access_request(port(c.server), login(c.user, c.password));
      EXPECT_EQ(answer.code, c.code) << answer.transcript;
      if (!c.reply_message.empty()) {
        EXPECT_THAT(answer.attributes, HasSubstr("Reply-Message = \"" + c.reply_message + "\""));
      }
    }
  }

  // The service calls made for `user`, by endpoint.
  static std::vector<nlohmann::json> service_calls(const std::string& user,
                                                   const std::string& endpoint) {
    std::vector<nlohmann::json> calls;
    for (const auto& request : sim_->requests())
      if (request.value("username", "") == user && request.value("endpoint", "") == endpoint)
        calls.push_back(nlohmann::json::parse(request.value("body", "{}")));
    return calls;
  }

  struct Server {
    std::string mode;
    std::uint16_t port;
  };

  static SlapdServer* slapd_;
  static FreeRadiusServer* upstream_;
  static ZolmarSim* sim_;
  MaindInstall install_;
  std::vector<Server> servers_;
  pid_t pid_ = -1;
};

SlapdServer* LoginEndToEnd::slapd_ = nullptr;
FreeRadiusServer* LoginEndToEnd::upstream_ = nullptr;
ZolmarSim* LoginEndToEnd::sim_ = nullptr;

TEST_F(LoginEndToEnd, StandardModeWithTheDirectoryOverStartTls) {
  start({server("standard", {"LDAP"})}, {{"LDAP", ldap_section()}});
  if (HasFatalFailure())
    return;
  expect_answers({
      {0, "alice", "wrong-pass", "Access-Reject"},
      {0, "alice", "alice-pass", "Access-Accept"},
      {0, "bob", "bob-pass", "Access-Reject"},  // push denied
      {0, "nobody", "x", "Access-Reject"},
  });

  // Only a verified password starts a transaction, with the directory's e-mail
  // (absent for bob, who has none).
  const auto alice = service_calls("alice", "init");
  ASSERT_EQ(alice.size(), 1u);
  EXPECT_EQ(alice[0]["userEmail"], "alice@example.com");
  const auto bob = service_calls("bob", "init");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_TRUE(bob[0]["userEmail"].is_null());
  EXPECT_TRUE(service_calls("nobody", "init").empty());
  EXPECT_TRUE(install_.log_contains("User alice tried to log in with incorrect credentials."));
  EXPECT_TRUE(install_.log_contains("User bob denied 2FA. Access denied."));
  // Debug logging dumps every packet, but never a password or a secret.
  const auto log = install_.tree().log_text();
  EXPECT_THAT(log, HasSubstr("User-Password"));
  for (const std::string secret : {"alice-pass", "wrong-pass", "sim-secret"})
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  stop();
}

// Two servers on two ports, one checking the password upstream and one
// forwarding whole requests, behind a whitelist that holds the sender.
TEST_F(LoginEndToEnd, StandardModeWithAnUpstreamRadiusServerCheckingOrForwarding) {
  start({server("standard", {"RADIUS"}), server("standard", {"RADIUS_FORWARD"})},
        {{"RADIUS", radius_section(false)}, {"RADIUS_FORWARD", radius_section(true)}},
        {"127.0.0.1"});
  if (HasFatalFailure())
    return;
  expect_answers({
      {0, "alice", "wrong-pass", "Access-Reject"},
      {0, "alice", "alice-pass", "Access-Accept"},
      {0, "bob", "bob-pass", "Access-Reject"},  // push denied
      // The upstream reject is relayed, the upstream accept's
      // attributes come with the final accept.
      {1, "nobody", "x", "Access-Reject", "denied"},
      {1, "alice", "alice-pass", "Access-Accept", "Hello alice"},
  });
  const auto alice = service_calls("alice", "init");
  ASSERT_EQ(alice.size(), 2u);
  for (const auto& init : alice)
    EXPECT_EQ(init["userEmail"], "alice@example.com");
  EXPECT_THAT(install_.tree().log_text(), Not(HasSubstr("Host not found in the hosts whitelist")));
  stop();
}

TEST_F(LoginEndToEnd, ChallengeModeAsksForTheMethodOrCodeAfterThePassword) {
  start({server("challenge", {"LDAP"})}, {{"LDAP", ldap_section()}});
  if (HasFatalFailure())
    return;
  struct Case {
    std::string user;
    std::string password;
    std::string second_factor;  // typed in answer to the challenge
    std::string code;
  };
  std::string used_state;
  for (const auto& c : std::vector<Case>{
           {"alice", "alice-pass", "push", "Access-Accept"},
           {"carol", "carol-pass", "123456", "Access-Accept"},  // the service's code
           {"bob", "bob-pass", "654321", "Access-Reject"},      // a wrong code
       }) {
    SCOPED_TRACE(c.user);
    const auto challenge = send_access_request(port(0), login(c.user, c.password));
    ASSERT_EQ(challenge.code, "Access-Challenge") << challenge.transcript;
    const auto state = state_of(challenge);
    ASSERT_THAT(state, ::testing::MatchesRegex("0x[0-9a-f]+")) << challenge.transcript;
    const auto answer =
        send_access_request(port(0), login(c.user, c.second_factor) + "State = " + state + "\n");
    EXPECT_EQ(answer.code, c.code) << answer.transcript;
    used_state = state;
  }

  // A wrong first password gets no challenge; a State serves once.
  EXPECT_EQ(send_access_request(port(0), login("alice", "wrong-pass")).code, "Access-Reject");
  EXPECT_EQ(
      send_access_request(port(0), login("bob", "123456") + "State = " + used_state + "\n").code,
      "Access-Reject");
  EXPECT_TRUE(
      install_.log_contains("Incorrect challenge state. User: bob has been denied access."));
  EXPECT_EQ(service_calls("carol", "confirmCode").size(), 1u);
  EXPECT_TRUE(service_calls("alice", "confirmCode").empty());
  stop();
}

// Two servers on two ports, and a whitelist that does not hold the sender:
// neither answers, both say why.
TEST_F(LoginEndToEnd, SenderOutsideTheWhitelistGetsNoAnswer) {
  start({server("nocred"), server("standard", {"LDAP"})}, {{"LDAP", ldap_section()}},
        {"192.0.2.10"});
  if (HasFatalFailure())
    return;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto answer = send_access_request(port(i), login("alice", "push"), 1);
    EXPECT_EQ(answer.code, "") << answer.transcript;
    EXPECT_TRUE(install_.log_contains(
        server_name(i) +
        " - Dropping packet from host: 127.0.0.1. Host not found in the hosts whitelist."));
  }
  EXPECT_TRUE(service_calls("alice", "init").empty());
  stop();
}

}  // namespace
}  // namespace zolmar::testing
