#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "e2e/maind_runner.hpp"
#include "e2e/metrics_scrape.hpp"
#include "e2e/pam_radius_client.hpp"
#include "e2e/peer_sections.hpp"
#include "e2e/radclient_exchange.hpp"
#include "e2e/suite_peers.hpp"
#include "platform/net/authority.hpp"
#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"
#include "platform/radius/packet_codec.hpp"
#include "radius/radius_test_support.hpp"
#include "support/free_port.hpp"
#include "support/freeradius_fixture.hpp"
#include "support/radsecproxy.hpp"
#include "support/slapd_server.hpp"
#include "support/test_pki.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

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
    slapd_options.extra_ldif = std::string(CAROL_LDIF) +
                               "dn: uid=dave,ou=people,dc=example,dc=com\n"
                               "objectClass: inetOrgPerson\nuid: dave\ncn: dave\nsn: dave\n"
                               "userPassword: dave-pass\nmail: dave@example.com\n\n";
    peers_ = std::make_unique<SuitePeers>(SuitePeerOptions{.slapd = slapd_options,
                                                           .upstream = FreeRadiusOptions{},
                                                           .sim = ZolmarSimOptions{},
                                                           .pki = true});
  }
  static void TearDownTestSuite() { peers_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(peers_) << "a peer of the suite did not start";
    peers_->sim->reset();
    peers_->sim->answer_pushes("transactionDenied", 500ms, "bob");
    peers_->sim->answer_pushes("transactionConfirmed", 500ms);
  }

  void TearDown() override {
    // Before the daemon (the fixture's member) stops: radsecproxy would log
    // its lost connection and reconnect.
    radsecproxies_.clear();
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

  // A server of `mode` taking RADIUS over TLS on a free port; start() puts
  // a radsecproxy in front of it presenting `certificate` (of the suite's
  // TestPki), and requests for the server go through it.
  nlohmann::json tls_server(const std::string& mode, const std::vector<std::string>& sources = {},
                            const std::string& certificate = "client",
                            const std::vector<std::string>& client_names = {}) {
    const auto port = static_cast<std::uint16_t>(unused_tcp_port());
    auto entry = proxy_config(peers_->sim->base_url(), {mode}, {port})["PROXY"]["SERVERS"][0];
    if (!sources.empty())
      entry["AUTH_SOURCE"] = sources;
    entry["TRANSPORT"] = "tls";
    entry["TLS_CERT_FILE"] = peers_->pki->pem("server");
    entry["TLS_KEY_FILE"] = peers_->pki->key("server");
    entry["TLS_CLIENT_CA_FILE"] = peers_->pki->pem("ca");
    if (!client_names.empty())
      entry["TLS_CLIENT_NAMES"] = client_names;
    servers_.push_back({mode, port, port, certificate});
    return entry;
  }

  // A radsecproxy presenting `certificate` to the TLS server `index`.
  std::unique_ptr<Radsecproxy> radsecproxy_for(std::size_t index, const std::string& certificate) {
    return std::make_unique<Radsecproxy>(
        RadsecproxyOptions{servers_[index].port, peers_->pki->pem("ca"),
                           peers_->pki->pem(certificate), peers_->pki->key(certificate)});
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
    auto entry = proxy_config(peers_->sim->base_url(), {mode}, {port})["PROXY"]["SERVERS"][0];
    if (!sources.empty())
      entry["AUTH_SOURCE"] = sources;
    servers_.push_back({mode, port, port, {}});
    return entry;
  }

  static nlohmann::json ldap_section() { return testing::ldap_section(peers_->slapd->ldap_port()); }

  static nlohmann::json radius_section(bool proxy_requests) {
    auto section = testing::radius_section(*peers_->upstream);
    section["TIMEOUT"] = 2;
    section["RETRIES"] = 1;
    section["PROXY_REQUESTS"] = proxy_requests;
    return section;
  }

  // Writes the configuration (the LDAP CA goes to the default certificate
  // directory) and starts the daemon; returns once every server listens.
  void start(const std::vector<nlohmann::json>& servers,
             nlohmann::json sections = nlohmann::json::object(),
             const std::vector<std::string>& whitelist = {},
             const nlohmann::json& proxy_settings = nlohmann::json::object()) {
    auto config = proxy_config(peers_->sim->base_url(), {}, {});
    config["PROXY"]["SERVERS"] = servers;
    config["PROXY"].update(proxy_settings);
    config["PROXY"]["DEBUG"] = true;  // packet dumps too
    if (!whitelist.empty()) {
      config["PROXY"]["USE_HOSTS_WHITELIST"] = true;
      install_.tree().write_config("hosts.json", nlohmann::json(whitelist));
    }
    for (const auto& [name, section] : sections.items())
      config[name] = section;
    std::filesystem::copy_file(peers_->slapd->ca_cert_path(),
                               install_.tree().config_dir() / "certs" / "directory-ca.pem");
    install_.tree().write_config("config.json", config);
    record_secrets(config);

    ASSERT_EQ(install_.run({"start"}).status, 0);
    pid_ = install_.wait_for_pid();
    ASSERT_GT(pid_, 0);
    for (std::size_t i = 0; i < servers_.size(); ++i)
      ASSERT_TRUE(install_.log_contains(server_name(i) + " - Started listening."))
          << install_.tree().log_text();
    // The TLS listeners are up: their clients can connect now.
    for (auto& server : servers_) {
      if (server.certificate.empty())
        continue;
      radsecproxies_.push_back(
          radsecproxy_for(static_cast<std::size_t>(&server - servers_.data()), server.certificate));
      server.send_port = radsecproxies_.back()->udp_port();
    }
  }

  std::string server_name(std::size_t index) const {
    return "Server " + std::to_string(index + 1) + " \"" + servers_[index].mode + "\" (" +
           platform::net::authority_text(servers_[index].host, servers_[index].port) + ")";
  }
  // Where radclient sends requests for server `index`: its own port, or its
  // radsecproxy's.
  std::uint16_t port(std::size_t index) const { return servers_[index].send_port; }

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
    for (const auto& request : peers_->sim->requests())
      if (request.value("username", "") == user && request.value("endpoint", "") == endpoint)
        calls.push_back(nlohmann::json::parse(request.value("body", "{}")));
    return calls;
  }

  struct Server {
    std::string mode;
    std::uint16_t port;
    std::uint16_t send_port;
    std::string certificate;  // a TLS server's client certificate; "" for UDP
    std::string host = "127.0.0.1";
  };

  static inline std::unique_ptr<SuitePeers> peers_;
  MaindInstall install_;
  std::vector<std::unique_ptr<Radsecproxy>> radsecproxies_;
  std::vector<Server> servers_;
  pid_t pid_ = -1;
};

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
    const auto state = challenge.state;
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

// One server on "::" for both families and three clients, each with its own
// secret: an address, a block of IPv4 loopback aliases and an IPv6 block.
// The most specific entry decides the secret; each client's login goes
// through the directory and the push and is answered with its own secret.
// A request signed with another client's secret, and one from outside every
// entry, get no answer and start no transaction.
TEST_F(LoginEndToEnd, ClientsWithTheirOwnSecretsOverBothFamilies) {
  auto entry = server("standard", {"LDAP"});
  entry["IP"] = "::";
  servers_.back().host = "::";
  const nlohmann::json clients = {
      {{"ADDRESS", "127.0.0.2"}, {"SECRET", "gateway-one-secret"}, {"NAME", "vpn-gw-1"}},
      {{"ADDRESS", "127.0.0.0/30"}, {"SECRET", "loopback-block-secret"}, {"NAME", "switches"}},
      {{"ADDRESS", "::/120"}, {"SECRET", "v6-management-secret"}, {"NAME", "v6-mgmt"}},
  };
  start({entry}, {{"LDAP", ldap_section()}}, {}, {{"CLIENTS", clients}});
  if (HasFatalFailure())
    return;
  auto from = [](const std::string& source) { return "Packet-Src-IP-Address = " + source + "\n"; };
  struct Case {
    std::string source;  // "" for radclient's own address
    RadclientTarget target;
    std::string user;
    std::string code;  // "" for no answer
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.2", {"127.0.0.1", "gateway-one-secret"}, "alice", "Access-Accept"},
           {"127.0.0.3", {"127.0.0.1", "loopback-block-secret"}, "carol", "Access-Accept"},
           {"", {"::1", "v6-management-secret"}, "dave", "Access-Accept"},
           // Within the block, but the address's own entry has another secret.
           {"127.0.0.2", {"127.0.0.1", "loopback-block-secret"}, "bob", ""},
           // Another client's secret.
           {"127.0.0.3", {"127.0.0.1", "gateway-one-secret"}, "bob", ""},
           {"127.0.0.9", {"127.0.0.1", "loopback-block-secret"}, "bob", ""},
       }) {
    SCOPED_TRACE(c.source + " -> " + c.target.host + " with " + c.target.secret);
    const auto attributes =
        login(c.user, c.user + "-pass") + (c.source.empty() ? "" : from(c.source));
    const auto answer = send_access_request(port(0), attributes, c.code.empty() ? 1 : 20, c.target);
    EXPECT_EQ(answer.code, c.code) << answer.transcript;
  }
  for (const std::string user : {"alice", "carol", "dave"})
    EXPECT_EQ(service_calls(user, "init").size(), 1u) << user;
  EXPECT_TRUE(service_calls("bob", "init").empty());
  for (const std::string client : {"vpn-gw-1 (127.0.0.2)", "switches (127.0.0.3)", "v6-mgmt (::1)"})
    EXPECT_TRUE(install_.log_contains(") received from " + client)) << client;
  EXPECT_TRUE(install_.log_contains("Dropping invalid packet from switches (127.0.0.3)"));
  EXPECT_TRUE(install_.log_contains("Dropping invalid packet from vpn-gw-1 (127.0.0.2)"));
  EXPECT_TRUE(install_.log_contains(
      "Dropping packet from host: 127.0.0.9. Host not found in the hosts whitelist."));
  stop();
}

// RADIUS over TLS next to UDP: radsecproxy takes radclient's requests over
// UDP and forwards them with a client certificate; every mode works as over
// UDP.
TEST_F(LoginEndToEnd, LoginsOverTlsInEveryModeNextToUdp) {
  start({server("standard", {"LDAP"}), tls_server("standard", {"LDAP"}),
         tls_server("challenge", {"LDAP"}), tls_server("nocred")},
        {{"LDAP", ldap_section()}}, {"127.0.0.1"});
  if (HasFatalFailure())
    return;
  expect_answers({
      {0, "carol", "carol-pass", "Access-Accept"},  // over UDP
      {1, "alice", "wrong-pass", "Access-Reject"},
      {1, "alice", "alice-pass", "Access-Accept"},
      {1, "bob", "bob-pass", "Access-Reject"},  // push denied
      {3, "carol", "push", "Access-Accept"},
  });
  const auto challenge = send_access_request(port(2), login("alice", "alice-pass"));
  ASSERT_EQ(challenge.code, "Access-Challenge") << challenge.transcript;
  const auto state = challenge.state;
  ASSERT_THAT(state, ::testing::MatchesRegex("0x[0-9a-f]+")) << challenge.transcript;
  EXPECT_EQ(send_access_request(port(2), login("alice", "push") + "State = " + state + "\n").code,
            "Access-Accept");
  // The whitelist applies to the TLS client's address, which it holds.
  EXPECT_THAT(install_.tree().log_text(), Not(HasSubstr("Host not found in the hosts whitelist")));
  EXPECT_THAT(install_.tree().log_text(), Not(HasSubstr("TLS handshake with")));
  stop();
}

// A client certificate of another CA, an expired one, and one without a
// name of TLS_CLIENT_NAMES are refused at the handshake: no request gets
// through, and the log names the reason and the address. The listed name
// gets in.
TEST_F(LoginEndToEnd, ClientCertificatesRefusedAtTheHandshake) {
  start({tls_server("nocred", {}, "client", {"gateway-1.example.net"})});
  if (HasFatalFailure())
    return;
  EXPECT_EQ(send_access_request(port(0), login("alice", "push")).code, "Access-Accept");
  struct Case {
    std::string certificate;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"foreign", "unable to get local issuer certificate"},
           {"expired", "certificate has expired"},
           {"client2", "it holds none of the permitted names"},
       }) {
    SCOPED_TRACE(c.certificate);
    auto refused = radsecproxy_for(0, c.certificate);
    EXPECT_EQ(send_access_request(refused->udp_port(), login("carol", "push"), 2).code, "");
    EXPECT_TRUE(install_.log_contains(
        server_name(0) +
        " - TLS handshake with 127.0.0.1 failed: client certificate refused: " + c.reason));
  }
  EXPECT_TRUE(service_calls("carol", "init").empty());
  stop();
}

// A TLS connection of our own, with a client certificate of the suite.
class RawTlsClient {
 public:
  RawTlsClient(std::uint16_t port, const TestPki& pki, const std::string& certificate)
      : context_(client_context(pki, certificate)), stream_(io_, context_) {
    stream_.lowest_layer().connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // A read that gets nothing gives up after 20 seconds instead of hanging.
    timeval limit{20, 0};
    ::setsockopt(stream_.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                 sizeof limit);
    stream_.handshake(boost::asio::ssl::stream_base::client);
  }
  std::uint16_t local_port() const { return stream_.lowest_layer().local_endpoint().port(); }
  void write(const std::vector<std::uint8_t>& bytes) {
    boost::asio::write(stream_, boost::asio::buffer(bytes));
  }
  // One whole packet, or "" when none came.
  std::string read_packet() {
    std::string packet(4, '\0');
    boost::system::error_code error;
    boost::asio::read(stream_, boost::asio::buffer(packet), error);
    if (error)
      return {};
    packet.resize((static_cast<std::uint8_t>(packet[2]) << 8) |
                  static_cast<std::uint8_t>(packet[3]));
    if (packet.size() < 4)
      return {};
    boost::asio::read(stream_, boost::asio::buffer(packet.data() + 4, packet.size() - 4), error);
    return error ? std::string() : packet;
  }
  // True when the proxy closed the connection (rather than the read timing out).
  bool closed_by_peer() {
    std::uint8_t byte = 0;
    boost::system::error_code error;
    stream_.read_some(boost::asio::buffer(&byte, 1), error);
    return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated ||
           error == boost::asio::error::connection_reset;
  }

 private:
  // Complete before the stream is made: the stream takes the certificate
  // from the context when it is created.
  static boost::asio::ssl::context client_context(const TestPki& pki,
                                                  const std::string& certificate) {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    context.load_verify_file(pki.pem("ca"));
    context.set_verify_mode(boost::asio::ssl::verify_peer);
    context.use_certificate_chain_file(pki.pem(certificate));
    context.use_private_key_file(pki.key(certificate), boost::asio::ssl::context::pem);
    return context;
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

// Bytes that are no RADIUS stream, and a well-framed packet that is no
// Access-Request, each close their own connection; radsecproxy's connection
// keeps serving.
TEST_F(LoginEndToEnd, GarbageClosesItsConnectionOnly) {
  start({tls_server("nocred")});
  if (HasFatalFailure())
    return;
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string reason;
    std::string user;  // who logs in over radsecproxy meanwhile
  };
  std::vector<std::uint8_t> accounting(20, 0);
  accounting[0] = 4;  // Accounting-Request
  accounting[3] = 20;
  for (const auto& c : std::vector<Case>{
           {{'G', 'E', 'T', ' ', '/', ' ', 'H'},
            "frame length 21536 is outside 20..4096.",
            "alice"},
           {accounting, "a frame that cannot be used.", "carol"},
       }) {
    RawTlsClient garbage(servers_[0].port, *peers_->pki, "client");
    garbage.write(c.bytes);
    EXPECT_TRUE(garbage.closed_by_peer());
    EXPECT_TRUE(install_.log_contains(server_name(0) + " - Closing the TLS connection from " +
                                      "127.0.0.1:" + std::to_string(garbage.local_port()) +
                                      " (certificate \"gateway-1\"): " + c.reason));
    EXPECT_EQ(send_access_request(port(0), login(c.user, "push")).code, "Access-Accept");
  }
  stop();
}

// Our own client, one connection: two requests in one TLS record and a third
// written a byte at a time. Each is answered on its own, as its second
// factor ends: the first request, whose push takes longest, last.
TEST_F(LoginEndToEnd, RequestsOnOneTlsConnectionAnsweredInAnyOrder) {
  peers_->sim->reset();
  peers_->sim->answer_pushes("transactionConfirmed", 2500ms, "slow");
  peers_->sim->answer_pushes("transactionConfirmed", 200ms);
  start({tls_server("nocred")});
  if (HasFatalFailure())
    return;
  const auto dictionary = platform::radius::Dictionary::load(
      std::filesystem::path(ZOLMAR_SOURCE_DIR) / "resources" / "dictionary");
  std::map<std::uint8_t, platform::radius::Authenticator> sent;
  auto request = [&](std::uint8_t id, const std::string& user) {
    sent[id] = platform::radius::random_authenticator();
    platform::radius::Packet packet(dictionary, platform::radius::ACCESS_REQUEST, id, sent[id],
                                    "radsec");
    packet.add("User-Name", user);
    packet.add("User-Password", platform::radius::hide_password(packet, "push"));
    const std::string bytes = platform::radius::encode_request(packet, true);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  RawTlsClient client(servers_[0].port, *peers_->pki, "client");
  auto together = request(1, "slow");
  const auto fast = request(2, "alice");
  together.insert(together.end(), fast.begin(), fast.end());
  client.write(together);
  for (std::uint8_t byte : request(3, "carol"))
    client.write({byte});
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    const std::string reply = client.read_packet();
    ASSERT_GE(reply.size(), 20u) << "answer " << i;
    const auto id = static_cast<std::uint8_t>(reply[1]);
    ASSERT_TRUE(sent.contains(id)) << int(id);
    EXPECT_EQ(static_cast<std::uint8_t>(reply[0]), platform::radius::ACCESS_ACCEPT) << int(id);
    EXPECT_TRUE(platform::radius::verify_response_authenticator(reply, sent[id], "radsec"));
    order.push_back(id);
  }
  EXPECT_THAT(order, ::testing::UnorderedElementsAre(1, 2, 3));
  EXPECT_EQ(order.back(), 1);
  stop();
}

// A UDP socket bound to `source` (any address of 127/8 is this host) that
// sends datagrams to 127.0.0.1:`port` and reads what comes back.
class UdpPeer {
 public:
  UdpPeer(const std::string& source, std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      throw std::system_error(errno, std::generic_category(), "bind " + source);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
  }
  ~UdpPeer() { ::close(fd_); }
  void send(const std::string& datagram) const {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
             sizeof to_);
  }
  // The next datagram, or "" after `wait`.
  std::string receive(std::chrono::seconds wait) const {
    timeval limit{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// Every sample of an exposition as the reference parser reads it, keyed
// `name{label="value",...}` with the labels sorted by name.
std::map<std::string, double> parse_with_reference_parser(const std::string& exposition,
                                                          const std::filesystem::path& file) {
  std::ofstream(file) << exposition;
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "  for s in f.samples:\n"
      "    labels = ','.join('%s=\"%s\"' % kv for kv in sorted(s.labels.items()))\n"
      "    print('%s{%s} %r' % (s.name, labels, s.value))\n";
  const auto result = run_program({"/usr/bin/python3", "-c", script, file.string()});
  EXPECT_EQ(result.status, 0) << result.standard_error;
  std::map<std::string, double> samples;
  std::istringstream lines(result.standard_output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

// A login run against a daemon serving its metrics: every answer the run
// saw, every drop it caused and every duplicate it sent shows in the scrape,
// and the reference parser reads the whole scrape.
TEST_F(LoginEndToEnd, MetricsCountWhatTheLoginRunSaw) {
  const std::uint16_t metrics_port = static_cast<std::uint16_t>(unused_tcp_port());
  start({server("standard", {"LDAP"})}, {{"LDAP", ldap_section()}}, {"127.0.0.1"},
        {{"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metrics_port)}});
  if (HasFatalFailure())
    return;
  expect_answers(
      {{0, "alice", "alice-pass", "Access-Accept"}, {0, "carol", "wrong-pass", "Access-Reject"}});

  // Outside the whitelist (127.0.0.2 is this host too): no answer.
  auto request = access_request("testing123", "carol", "carol-pass");
  const std::string datagram = platform::radius::encode_request(request);
  UdpPeer stranger("127.0.0.2", port(0));
  stranger.send(datagram);
  EXPECT_EQ(stranger.receive(std::chrono::seconds(1)), "");

  // The same datagram three times: once new, once while its push is under
  // way (dropped), once after the answer (the same reply again).
  UdpPeer gateway("127.0.0.1", port(0));
  gateway.send(datagram);
  gateway.send(datagram);
  const std::string reply = gateway.receive(std::chrono::seconds(20));
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(static_cast<std::uint8_t>(reply[0]), platform::radius::ACCESS_ACCEPT);
  gateway.send(datagram);
  EXPECT_EQ(gateway.receive(std::chrono::seconds(5)), reply);

  const std::string response = scrape(metrics_port);
  ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_THAT(response, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  const std::string exposition = response.substr(response.find("\r\n\r\n") + 4);
  std::cout << "scrape:\n" << exposition;
  auto samples = parse_with_reference_parser(exposition, install_.tree().root() / "scrape.txt");
  const std::string server = "server=\"" + server_name(0) + "\"";
  auto value = [&](const std::string& name, const std::string& labels = {}) {
    const std::string key =
        "zolmarauthproxy_" + name + "{" + labels + (labels.empty() ? "" : ",") + server + "}";
    EXPECT_TRUE(samples.contains(key)) << key;
    return samples[key];
  };
  EXPECT_EQ(value("requests_received_total"), 6);
  // Each answer under the reason it was given for; the others show at 0.
  EXPECT_EQ(value("answers_total", "kind=\"accept\",reason=\"second_factor_confirmed\""), 2);
  EXPECT_EQ(value("answers_total", "kind=\"reject\",reason=\"wrong_password\""), 1);
  EXPECT_EQ(value("answers_total", "kind=\"reject\",reason=\"unknown_user\""), 0);
  EXPECT_EQ(value("answers_total", "kind=\"challenge\",reason=\"challenge_sent\""), 0);
  EXPECT_EQ(value("requests_dropped_total", "reason=\"whitelist\""), 1);
  EXPECT_EQ(value("requests_dropped_total", "reason=\"duplicate_in_progress\""), 1);
  EXPECT_EQ(value("requests_dropped_total", "reason=\"invalid_packet\""), 0);
  EXPECT_EQ(value("requests_dropped_total", "reason=\"cap_reached\""), 0);
  EXPECT_EQ(value("duplicates_answered_total"), 1);
  const auto primary = [&](const std::string& result) {
    return samples["zolmarauthproxy_primary_outcomes_total{result=\"" + result + "\"," + server +
                   ",source=\"LDAP\"}"];
  };
  EXPECT_EQ(primary("accepted"), 2);
  EXPECT_EQ(primary("rejected"), 1);
  EXPECT_EQ(value("second_factor_outcomes_total", "result=\"confirmed\""), 2);
  EXPECT_EQ(value("second_factor_outcomes_total", "result=\"denied\""), 0);
  EXPECT_EQ(value("second_factor_duration_seconds_count"), 2);
  EXPECT_EQ(value("second_factor_duration_seconds_bucket", "le=\"+Inf\""), 2);
  for (const char* call : {"init", "methodSSH", "verifySSH", "credentials"})
    EXPECT_EQ(value("service_call_duration_seconds_count", std::string("call=\"") + call + "\""), 2)
        << call;
  EXPECT_EQ(value("pending_authentications"), 0);
  EXPECT_EQ(value("events_connected"), 1);
  EXPECT_GT(samples["process_open_fds{}"], 5);
  EXPECT_GE(samples["process_threads{}"], 1);
  EXPECT_GT(samples["process_resident_memory_bytes{}"], 1e6);
  stop();
}

// Debian's PAM RADIUS module logs users in through each mode as it does
// against any RADIUS server; what the user sees is checked: the prompts
// and the outcome.
TEST_F(LoginEndToEnd, AStockPamClientLogsInThroughEveryMode) {
  if (const auto why = PamRadiusClient::unavailable())
    GTEST_SKIP() << *why;
  // In the order of their numbers: server() counts them.
  auto standard = server("standard", {"LDAP"});
  auto append = server("standard", {"LDAP"});
  append["USE_APPEND_MODE"] = true;
  start({standard, append, server("challenge", {"LDAP"})}, {{"LDAP", ldap_section()}});
  if (HasFatalFailure())
    return;
  struct Case {
    std::size_t server;
    std::string user;
    std::vector<std::string> typed;  // at each prompt
    bool succeeds;
    std::vector<std::string> seen = {};
  };
  const std::string prompt = "Enter a passcode or type push:";
  const std::vector<Case> cases = {
      {0, "alice", {"alice-pass"}, true, {"Password: "}},
      {0, "carol", {"wrong-pass"}, false},
      {0, "bob", {"bob-pass"}, false},  // push denied
      // Append mode: the method or code after the password.
      {1, "alice", {"alice-pass,push"}, true},
      {1, "bob", {"bob-pass,123456"}, true},
      {1, "carol", {"carol-pass,654321"}, false},
      // Challenge mode: the password, then the answer to the prompt.
      {2, "alice", {"alice-pass", "push"}, true, {"Password: ", prompt}},
      {2, "carol", {"carol-pass", "123456"}, true, {prompt}},
      {2, "bob", {"bob-pass", "654321"}, false, {prompt}},
      {2, "alice", {"wrong-pass", "push"}, false},
  };
  std::map<std::size_t, std::unique_ptr<PamRadiusClient>> clients;
  for (const auto& c : cases) {
    auto& client = clients[c.server];
    if (!client)
      client = std::make_unique<PamRadiusClient>(port(c.server), "testing123");
    for (const auto& typed : c.typed) {
      if (typed != "push")  // the method name is logged by design
        never_logged().insert(typed);
    }
    SCOPED_TRACE("server " + std::to_string(c.server + 1) + ", " + c.user + " typing " +
                 c.typed.front());
    const auto seen = client->login(c.user, c.typed);
    EXPECT_EQ(seen.succeeded, c.succeeds) << seen.seen;
    for (const auto& text : c.seen)
      EXPECT_THAT(seen.seen, HasSubstr(text));
    if (!c.succeeds) {
      // The module shows no Reply-Message of a reject, only PAM's word.
      EXPECT_THAT(seen.seen, HasSubstr("Authentication failure"));
      EXPECT_THAT(seen.seen, Not(HasSubstr("successfully authenticated")));
    }
    // The wrong first password gets no challenge.
    if (c.typed.front() == "wrong-pass") {
      EXPECT_THAT(seen.seen, Not(HasSubstr(prompt)));
    }
  }
  stop();
}

// A gateway that gave up on a request and sent a new one gets the Accept on
// the new one; a request from another gateway or for another end-user
// address is turned away at once instead of riding on the confirmation.
TEST_F(LoginEndToEnd, JoinedRequestsShareTheAcceptOnlyWithTheFirstsClientAndEndUser) {
  peers_->sim->reset();
  peers_->sim->answer_pushes("transactionConfirmed", 3000ms);
  start({server("nocred")}, nlohmann::json::object(), {},
        {{"CLIENT_IP_ATTR", "Calling-Station-Id"}});
  if (HasFatalFailure())
    return;
  struct Case {
    const char* what;
    std::string client;    // the gateway's address
    std::string end_user;  // Calling-Station-Id
    std::uint8_t code;
    std::string reply_message;
  };
  const std::string wait = "Please wait a few seconds and try again.";
  const std::vector<Case> cases = {
      {"the first", "127.0.0.1", "198.51.100.7", platform::radius::ACCESS_ACCEPT, ""},
      {"same client and end-user address", "127.0.0.1", "198.51.100.7",
       platform::radius::ACCESS_ACCEPT, ""},
      {"other client", "127.0.0.2", "198.51.100.7", platform::radius::ACCESS_REJECT, wait},
      {"other end-user address", "127.0.0.1", "198.51.100.8", platform::radius::ACCESS_REJECT,
       wait},
      {"other client and end-user address", "127.0.0.3", "198.51.100.9",
       platform::radius::ACCESS_REJECT, wait},
  };
  std::vector<std::unique_ptr<UdpPeer>> gateways;
  for (const auto& c : cases) {
    auto request = access_request("testing123", "alice", "push");
    request.add("Calling-Station-Id", c.end_user);
    gateways.push_back(std::make_unique<UdpPeer>(c.client, port(0)));
    gateways.back()->send(platform::radius::encode_request(request, true));
    if (gateways.size() == 1) {
      // The first has started the second factor before the others arrive.
      ASSERT_TRUE(eventually([&] { return !service_calls("alice", "init").empty(); }));
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string reply = gateways[i]->receive(std::chrono::seconds(20));
    ASSERT_FALSE(reply.empty());
    const auto packet = platform::radius::decode(reply, "testing123", testing::test_dictionary());
    EXPECT_EQ(packet.code(), cases[i].code);
    const auto messages = packet.values("Reply-Message");
    EXPECT_EQ(messages.empty() ? "" : messages[0].text(), cases[i].reply_message);
  }
  EXPECT_EQ(service_calls("alice", "init").size(), 1u);
  EXPECT_TRUE(install_.log_contains(
      "Request of user alice from client 127.0.0.2, end-user address 198.51.100.7 rejected: the "
      "user's second factor under way was started from client 127.0.0.1, end-user address "
      "198.51.100.7."));
  stop();
}

}  // namespace
}  // namespace zolmar::testing
