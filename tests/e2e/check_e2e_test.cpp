#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/maind_runner.hpp"
#include "e2e/peer_sections.hpp"
#include "e2e/suite_peers.hpp"
#include "support/free_port.hpp"
#include "support/freeradius_fixture.hpp"
#include "support/held_udp_port.hpp"
#include "support/redis_sentinel_set.hpp"
#include "support/silent_tcp_listener.hpp"
#include "support/slapd_server.hpp"
#include "support/tinyproxy.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// `maind check` as an administrator runs it before switching users over:
// against one slapd, one FreeRADIUS and one simulated service over https,
// shared by the suite.
class CheckEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ZolmarSimOptions sim_options;
    sim_options.https = true;
    sim_options.secret = "service-secret-key";
    peers_ = std::make_unique<SuitePeers>(SuitePeerOptions{
        .slapd = SlapdOptions{}, .upstream = FreeRadiusOptions{}, .sim = sim_options});
  }
  static void TearDownTestSuite() { peers_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(peers_) << "a peer of the suite did not start";
    std::filesystem::copy_file(peers_->slapd->ca_cert_path(),
                               install_.tree().config_dir() / "certs" / "directory-ca.pem");
  }

  // A configuration with nothing to warn about: long shared secret, https,
  // signed requests and replies, StartTLS, a user to leave root for. Server 1
  // checks passwords with the directory, server 2 with the upstream RADIUS
  // server.
  nlohmann::json good_config() const {
    const std::vector<std::uint16_t> ports = {free_udp_port(), free_udp_port()};
    auto config = proxy_config(peers_->sim->base_url(), {"standard", "standard"}, ports);
    config["PROXY"]["RADIUS_SECRET"] = "gateway-shared-secret-0123";
    config["PROXY"]["RUN_AS_USER"] = "nobody";
    auto& servers = config["PROXY"]["SERVERS"];
    servers[0]["AUTH_SOURCE"] = "LDAP";
    servers[1]["AUTH_SOURCE"] = "RADIUS";
    servers[0]["ZOLMAR_TOKEN"] = "service-token-one";
    servers[1]["ZOLMAR_TOKEN"] = "service-token-two";
    servers[0]["ZOLMAR_SECRET"] = servers[1]["ZOLMAR_SECRET"] = "service-secret-key";
    for (auto& server : servers)
      server["REQUIRE_MESSAGE_AUTHENTICATOR"] = true;
    config["LDAP"] = ldap_section(peers_->slapd->ldap_port());
    config["LDAP"]["SECURITY_GROUP_DN"] = "cn=vpn,ou=groups,dc=example,dc=com";
    config["RADIUS"] = radius_section(*peers_->upstream);
    return config;
  }

  // Writes the configuration readable by its owner only, runs `maind check`
  // trusting the service's test CA unless told otherwise, and checks that
  // no secret of the configuration is in what it printed.
  ProgramResult check(const nlohmann::json& config, bool trust_service_ca = true) const {
    const auto file = install_.tree().config_dir() / "config.json";
    install_.tree().write_config("config.json", config);
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::vector<std::string> env = {"ZOLMAR_PIDFILE_DIR=" + install_.run_dir().string()};
    if (trust_service_ca)
      env.push_back("SSL_CERT_FILE=" + ZolmarSim::test_ca_file());
    const auto result = run_program({install_.maind().string(), "check"}, env);
    const std::string printed = result.standard_output + result.standard_error;
    for (const std::string secret :
         {"gateway-shared-secret-0123", "short-secret", "service-token-one", "service-token-two",
          "service-secret-key", SlapdServer::ADMIN_PASSWORD, peers_->upstream->secret().c_str()}) {
      EXPECT_EQ(printed.find(secret), std::string::npos) << "\"" << secret << "\" printed";
    }
    // The check leaves no daemon, pid file or log behind.
    EXPECT_TRUE(std::filesystem::is_empty(install_.run_dir()));
    EXPECT_FALSE(std::filesystem::exists(install_.tree().log_file()));
    return result;
  }

  static inline std::unique_ptr<SuitePeers> peers_;
  MaindInstall install_;
};

TEST_F(CheckEndToEnd, EverythingUpPassesEveryProbe) {
  peers_->sim->reset();
  const auto config = good_config();
  const auto result = check(config);
  std::cout << result.standard_output;
  EXPECT_EQ(result.status, 0) << result.standard_output << result.standard_error;
  const auto lines = lines_of(result.standard_output);
  const auto& servers = config["PROXY"]["SERVERS"];
  const auto server = [&](int index) {
    return "Server " + std::to_string(index + 1) +
           " \"standard\" (127.0.0.1:" + std::to_string(servers[index]["PORT"].get<int>()) + ")";
  };
  // One line per probe, in the order of the configuration.
  const std::vector<std::string> subjects = {
      "configuration " + (install_.tree().config_dir() / "config.json").string(),
      "RUN_AS_USER nobody",
      "service " + peers_->sim->base_url(),
      "service events connection " + peers_->sim->base_url(),
      "service credentials of " + server(0),
      "service credentials of " + server(1),
      "listener " + server(0),
      "listener " + server(1),
      "LDAP source LDAP (starttls 127.0.0.1:" + std::to_string(peers_->slapd->ldap_port()) + ")",
      "RADIUS source RADIUS (127.0.0.1:" + std::to_string(peers_->upstream->port()) +
          ", Status-Server)",
  };
  ASSERT_EQ(lines.size(), subjects.size()) << result.standard_output;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], StartsWith("OK    " + subjects[i] + " (")) << lines[i];
    EXPECT_THAT(lines[i], ::testing::MatchesRegex(".* \\([0-9]+ ms\\)")) << lines[i];
  }
  // The probe was a Status-Server, not a login.
  EXPECT_THAT(peers_->upstream->log(), HasSubstr("Status-Server"));
  // The service saw one signed verifySSH per server, for no transaction it
  // ever issued, and nothing else: no login was started.
  const auto requests = peers_->sim->requests();
  std::vector<std::string> calls;
  for (const auto& request : requests)
    calls.push_back(request["endpoint"].get<std::string>() + " " +
                    (request["signature_ok"].get<bool>() ? "signed" : "unsigned"));
  EXPECT_EQ(calls, (std::vector<std::string>{"verifySSH signed", "verifySSH signed"}));
}

// One dependency down or misconfigured at a time: the check fails, and the
// one FAIL line names the dependency and the reason; the rest still pass.
TEST_F(CheckEndToEnd, OneDependencyDownFailsItsLine) {
  const std::string other_ca_dir = (install_.tree().root() / "other-certs").string();
  std::filesystem::create_directories(other_ca_dir);
  std::filesystem::copy_file(peers_->slapd->other_ca_cert_path(), other_ca_dir + "/other-ca.pem");
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string subject;
    std::string reason;
    bool trust_service_ca = true;
    bool hold_listener_port = false;
    std::function<void()> before = {};
    std::function<void()> after = {};
  };
  const std::vector<Case> cases = {
      {"directory down", [](nlohmann::json& c) { c["LDAP"]["PORT"] = unused_tcp_port(); },
       "LDAP source LDAP", "connection refused"},
      {"wrong service-account password",
       [](nlohmann::json& c) { c["LDAP"]["ACCESS_USER_PASSWORD"] = "not-the-password"; },
       "LDAP source LDAP",
       std::string("bind as the service account ") + SlapdServer::ADMIN_DN +
           " refused: invalid credentials"},
      {"directory certificate from another CA",
       [&](nlohmann::json& c) { c["LDAP"]["CERT_DIR_PATH"] = other_ca_dir; }, "LDAP source LDAP",
       "certificate not trusted by the CA directory " + other_ca_dir +
           " for HOST 127.0.0.1: TLS handshake with the LDAP server failed: certificate verify "
           "failed"},
      {"SEARCH_DN missing",
       [](nlohmann::json& c) { c["LDAP"]["SEARCH_DN"] = "ou=nowhere,dc=example,dc=com"; },
       "LDAP source LDAP", "SEARCH_DN ou=nowhere,dc=example,dc=com: no such object"},
      {"group missing",
       [](nlohmann::json& c) {
         c["LDAP"]["SECURITY_GROUP_DN"] = "cn=gone,ou=groups,dc=example,dc=com";
       },
       "LDAP source LDAP", "SECURITY_GROUP_DN cn=gone,ou=groups,dc=example,dc=com: no such object"},
      {"upstream RADIUS server down",
       [](nlohmann::json& c) { c["RADIUS"]["PORT"] = free_udp_port(); }, "RADIUS source RADIUS",
       "nothing listens on 127.0.0.1:"},
      // The server drops what does not verify with its secret: silence, not
      // a verdict on the secret.
      {"upstream RADIUS server with another secret",
       [](nlohmann::json& c) { c["RADIUS"]["SECRET"] = "not-the-upstream-secret"; },
       "RADIUS source RADIUS", "no answer to Status-Server within 3 s"},
      {"service down",
       [](nlohmann::json& c) {
         c["PROXY"]["ZOLMAR_API"] = "https://127.0.0.1:" + std::to_string(unused_tcp_port());
       },
       "service https://127.0.0.1:", "cannot connect: Connection refused"},
      {"service certificate not trusted", [](nlohmann::json&) {},
       "service " + peers_->sim->base_url(),
       "certificate of 127.0.0.1 not verified with the system's CA store: unable to get local "
       "issuer certificate",
       false},
      {"events namespace refused", [](nlohmann::json&) {},
       "service events connection " + peers_->sim->base_url(), "the events connection did not open",
       true, false, [] { peers_->sim->refuse_namespace("not today"); },
       [] { peers_->sim->refuse_namespace(std::nullopt); }},
      {"listener port taken", [](nlohmann::json&) {}, "listener Server 1", "is already in use",
       true, true},
      // Logins would fail "Invalid signature" from the first one on.
      {"wrong ZOLMAR_SECRET",
       [](nlohmann::json& c) { c["PROXY"]["SERVERS"][1]["ZOLMAR_SECRET"] = "not-the-key"; },
       "service credentials of Server 2",
       "the service refused ZOLMAR_TOKEN or ZOLMAR_SECRET (HTTP 401): Invalid signature"},
      {"metrics port taken",
       [](nlohmann::json& c) {
         c["PROXY"]["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(peers_->sim->port());
       },
       "metrics endpoint 127.0.0.1:" + std::to_string(peers_->sim->port()),
       "TCP port " + std::to_string(peers_->sim->port()) + " is already in use"},
      {"RUN_AS_USER unknown",
       [](nlohmann::json& c) { c["PROXY"]["RUN_AS_USER"] = "no-such-user-here"; },
       "RUN_AS_USER no-such-user-here", "no such user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = good_config();
    c.change(config);
    std::optional<HeldUdpPort> held;
    if (c.hold_listener_port)
      held.emplace(config["PROXY"]["SERVERS"][0]["PORT"].get<std::uint16_t>());
    if (c.before)
      c.before();
    const auto result = check(config, c.trust_service_ca);
    if (c.after)
      c.after();
    std::cout << "-- " << c.name << "\n" << result.standard_output;
    EXPECT_EQ(result.status, 1) << result.standard_output;
    std::vector<std::string> failed;
    for (const auto& line : lines_of(result.standard_output)) {
      if (line.starts_with("FAIL"))
        failed.push_back(line);
      else
        EXPECT_THAT(line, StartsWith("OK    ")) << result.standard_output;
    }
    ASSERT_EQ(failed.size(), 1u) << result.standard_output;
    EXPECT_THAT(failed[0], StartsWith("FAIL  " + c.subject));
    EXPECT_THAT(failed[0], HasSubstr(c.reason));
  }
}

// Settings that weaken the proxy are WARN lines, right after the
// configuration's line; they do not fail the check.
// A store behind sentinels, one of them down: the check names the master
// they report and the sentinels that answered, warns of the one that did
// not, and logs in to the master. A master name no sentinel knows fails.
TEST_F(CheckEndToEnd, NamesTheMasterTheSentinelsReport) {
  peers_->sim->reset();
  const std::string store_password = "check-store-pass-91";
  RedisSentinelSet sentinels(store_password);
  sentinels.stop_sentinel(2);
  const auto sentinel = [&](std::size_t i) {
    return "127.0.0.1:" + std::to_string(sentinels.sentinel_port(i));
  };
  const std::string master = "127.0.0.1:" + std::to_string(sentinels.node(0).port());
  auto config = good_config();
  config["PROXY"]["STATE_STORE"] = sentinels.url();
  auto result = check(config);
  EXPECT_EQ(result.status, 0) << result.standard_output;
  EXPECT_THAT(result.standard_output,
              HasSubstr("OK    state store redis-sentinel mymaster: master " + master +
                        " (sentinels " + sentinel(0) + ", " + sentinel(1) + ") ("));
  EXPECT_THAT(result.standard_output, HasSubstr("WARN  state store sentinel " + sentinel(2) +
                                                ": it did not answer: connection refused\n"));
  EXPECT_THAT(result.standard_output,
              HasSubstr("OK    state store redis-sentinel mymaster (" + master + ") ("));

  auto unknown = sentinels.url();
  unknown.replace(unknown.rfind('/'), std::string::npos, "/othername");
  config["PROXY"]["STATE_STORE"] = unknown;
  result = check(config);
  EXPECT_EQ(result.status, 1) << result.standard_output;
  EXPECT_THAT(result.standard_output, HasSubstr("FAIL  state store redis-sentinel othername ("));
  EXPECT_THAT(result.standard_output,
              HasSubstr("): no sentinel knows the master name \"othername\" (asked: " +
                        sentinel(0) + ", " + sentinel(1) + ")\n"));
  // Without a master there is no store to log in to: no line for it.
  EXPECT_EQ(result.standard_output.find("OK    state store"), std::string::npos);
  EXPECT_EQ((result.standard_output + result.standard_error).find(store_password),
            std::string::npos);
}

TEST_F(CheckEndToEnd, InsecureSettingsWarnWithoutFailing) {
  auto config = good_config();
  config["PROXY"]["RADIUS_SECRET"] = "short-secret";
  config["PROXY"]["SERVERS"][1]["REQUIRE_MESSAGE_AUTHENTICATOR"] = false;
  const auto result = check(config);
  EXPECT_EQ(result.status, 0) << result.standard_output;
  const auto lines = lines_of(result.standard_output);
  ASSERT_GE(lines.size(), 3u) << result.standard_output;
  EXPECT_THAT(lines[1], StartsWith("WARN  configuration: RADIUS_SECRET is shorter than 16"));
  EXPECT_THAT(lines[2],
              StartsWith("WARN  Server 2 \"standard\" (127.0.0.1:" +
                         std::to_string(config["PROXY"]["SERVERS"][1]["PORT"].get<int>()) +
                         "): Access-Requests without Message-Authenticator are accepted."));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("WARN"); }),
            2)
      << result.standard_output;
}

// A misspelt key leaves its default in force: check and start name it, and
// the key it stands for.
TEST_F(CheckEndToEnd, UnknownKeysWarnInCheckAndAtStartUp) {
  auto config = good_config();
  auto& server = config["PROXY"]["SERVERS"][0];
  server.erase("FAIL_MODE");
  server["FAILMODE"] = "deny";
  const std::string warning =
      "WARN  Server 1 \"standard\" (127.0.0.1:" + std::to_string(server["PORT"].get<int>()) +
      "): FAILMODE: unknown key; did you mean FAIL_MODE?";
  const auto checked = check(config);
  EXPECT_EQ(checked.status, 0) << checked.standard_output;
  const auto lines = lines_of(checked.standard_output);
  ASSERT_GE(lines.size(), 2u) << checked.standard_output;
  EXPECT_EQ(lines[1], warning);

  const auto started = install_.run({"start"});
  ASSERT_EQ(started.status, 0) << started.standard_error;
  EXPECT_TRUE(install_.log_contains(
      " - WARNING - Server 1 \"standard\" (127.0.0.1:" + std::to_string(server["PORT"].get<int>()) +
      ") - FAILMODE: unknown key; did you mean FAIL_MODE?"))
      << install_.tree().log_text();
  EXPECT_EQ(install_.run({"stop"}).status, 0);
}

// What the daemon only warns about while it sets a source up is a WARN line
// of that source's probe, and the probe goes on: stray files beside the CA
// certificate (a key, an LDIF export) leave the LDAP probe OK.
TEST_F(CheckEndToEnd, WarningsOfAProbeAreWarnLinesAndTheProbeGoesOn) {
  const auto certs = install_.tree().config_dir() / "certs";
  for (const char* stray : {"directory-ca.key", "users.ldif"})
    std::ofstream(certs / stray) << "not a certificate\n";
  const auto config = good_config();
  const auto result = check(config);
  EXPECT_EQ(result.status, 0) << result.standard_output << result.standard_error;
  EXPECT_EQ(result.standard_error, "");
  const std::string ldap =
      "LDAP source LDAP (starttls 127.0.0.1:" + std::to_string(peers_->slapd->ldap_port()) + ")";
  std::vector<std::string> about_ldap;
  for (const auto& line : lines_of(result.standard_output))
    if (line.find(ldap) != std::string::npos)
      about_ldap.push_back(line);
  ASSERT_EQ(about_ldap.size(), 3u) << result.standard_output;
  std::sort(about_ldap.begin(), about_ldap.end() - 1);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_THAT(about_ldap[i], StartsWith("WARN  " + ldap + ": "));
    EXPECT_THAT(about_ldap[i], HasSubstr("has an incorrect extension, it will be omitted"));
  }
  EXPECT_THAT(about_ldap[0], HasSubstr("Cert file: directory-ca.key "));
  EXPECT_THAT(about_ldap[1], HasSubstr("Cert file: users.ldif "));
  EXPECT_THAT(about_ldap[2], StartsWith("OK    " + ldap + " ("));
  EXPECT_EQ(result.standard_output.find("FAIL"), std::string::npos) << result.standard_output;
}

TEST_F(CheckEndToEnd, GoesThroughTheOutboundProxy) {
  TinyProxy proxy({peers_->sim->port()});
  auto config = good_config();
  config["PROXY"]["HTTP_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  const auto through = check(config);
  EXPECT_EQ(through.status, 0) << through.standard_output;
  EXPECT_THAT(through.standard_output,
              HasSubstr("OK    service events connection " + peers_->sim->base_url() +
                        " through HTTP_PROXY 127.0.0.1:" + std::to_string(proxy.port())));
  proxy.stop();
  const auto proxy_down = check(config);
  EXPECT_EQ(proxy_down.status, 1);
  EXPECT_THAT(proxy_down.standard_output,
              HasSubstr("FAIL  service " + peers_->sim->base_url() + " through HTTP_PROXY"));
}

// A socket the test holds for the syslog probe to find: a unix datagram or
// stream socket at a path.
class HeldSocket {
 public:
  HeldSocket(int type, const std::string& path) : fd_(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 4) != 0))
      throw std::runtime_error("cannot bind " + path);
  }
  ~HeldSocket() { ::close(fd_); }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;

 private:
  int fd_;
};

// The receiver of AUTH_LOG_SYSLOG gets one line, reached as the records
// would reach it: OK, or FAIL saying why not; a UDP receiver is only named.
TEST_F(CheckEndToEnd, ProbesTheSyslogReceiver) {
  const auto dir = install_.tree().root();
  const std::string datagram_path = (dir / "syslog.sock").string();
  const std::string stream_path = (dir / "stream.sock").string();
  HeldSocket datagram(SOCK_DGRAM, datagram_path);
  HeldSocket stream(SOCK_STREAM, stream_path);
  SilentTcpListener listening;
  const std::string listening_at = "tcp://127.0.0.1:" + std::to_string(listening.port());
  const std::string nobody_at = "tcp://127.0.0.1:" + std::to_string(unused_tcp_port());
  const struct {
    std::string target;
    std::string outcome;
    std::string ending;
  } cases[] = {
      {"udp://127.0.0.1:514", "OK", " ms): udp: not checked"},
      {"unix:" + datagram_path, "OK", " ms)"},
      {listening_at, "OK", " ms)"},
      {nobody_at, "FAIL", " ms): Connection refused (127.0.0.1:" + nobody_at.substr(16) + ")"},
      {"unix:" + (dir / "missing.sock").string(), "FAIL", " ms): no socket at this path"},
      {"unix:" + stream_path, "FAIL", " ms): the socket is not a datagram socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto config = good_config();
    config["PROXY"]["AUTH_LOG_SYSLOG"] = c.target;
    const auto result = check(config);
    EXPECT_EQ(result.status, c.outcome == "OK" ? 0 : 1) << result.standard_output;
    std::vector<std::string> about_syslog;
    for (const auto& line : lines_of(result.standard_output)) {
      if (line.find("syslog receiver") != std::string::npos)
        about_syslog.push_back(line);
    }
    ASSERT_EQ(about_syslog.size(), 1u) << result.standard_output;
    EXPECT_THAT(about_syslog[0], StartsWith((c.outcome + "    ").substr(0, 6) + "syslog receiver " +
                                            c.target + " ("));
    EXPECT_THAT(about_syslog[0], ::testing::EndsWith(c.ending));
  }
}

// A configuration start refuses is refused by check with the same words,
// and nothing is probed.
TEST_F(CheckEndToEnd, RefusesWhatStartRefuses) {
  auto config = good_config();
  config["PROXY"].erase("SERVERS");
  const auto checked = check(config);
  EXPECT_EQ(checked.status, 1);
  const std::string refusal =
      "Error occurred while reading configuration file. You must provide at least one server "
      "inside \"PROXY\" section!";
  const auto lines = lines_of(checked.standard_output);
  ASSERT_EQ(lines.size(), 1u) << checked.standard_output;
  EXPECT_THAT(lines[0], StartsWith("FAIL  configuration " +
                                   (install_.tree().config_dir() / "config.json").string() + " ("));
  EXPECT_THAT(lines[0], ::testing::EndsWith(" ms): " + refusal));
  // Start refuses it in the same words, on standard error and in its log.
  const auto started = install_.run({"start"});
  EXPECT_EQ(started.status, 1);
  EXPECT_EQ(started.standard_error, "zolmarauthproxy: " + refusal + "\n");
  EXPECT_TRUE(install_.log_contains(" - ERROR - " + refusal)) << install_.tree().log_text();
}

}  // namespace
}  // namespace zolmar::testing
