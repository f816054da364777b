/*
 * Runs the LDAP authenticator against a slapd server that is started once for the suite. A test
 * adjusts a Source, make() builds an authenticator from it, and authenticate() drives one login on
 * the fixture's io_context until it ends. outcome() turns accepts, refusals and named errors into
 * strings, so that one table can compare them all. The other tests cover log output, TLS trust,
 * unreachable servers, default settings and the answer to a whole RADIUS request.
 */
#include "auth/sources/ldap_authenticator.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "auth/handlers/handler_test_support.hpp"
#include "common/connection_failure.hpp"
#include "common/exceptions.hpp"
#include "common/primary_refusal.hpp"
#include "platform/connect_attempt_error.hpp"
#include "platform/ldap/ldap_errors.hpp"
#include "support/log_capture.hpp"
#include "support/settled.hpp"
#include "support/slapd_server.hpp"

namespace zolmar {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using testing::SlapdServer;

constexpr const char* SERVER = "Server 1 \"standard\" (127.0.0.1:1812)";
constexpr const char* GROUP_DN = "cn=vpn,ou=groups,dc=example,dc=com";

// Constructor arguments for one authenticator, with defaults that log in by uid over plain LDAP,
// without a group or custom filter. A case changes just the fields it is about. The port starts
// empty and is filled in by source().
struct Source {
  std::string host = "127.0.0.1";
  std::optional<std::int64_t> port;
  std::chrono::duration<double> timeout{5};
  std::optional<std::string> search_dn = std::string(SlapdServer::BASE_DN);
  std::string username_attribute = "uid";
  std::string access_user_dn = SlapdServer::ADMIN_DN;
  std::string access_user_pass = SlapdServer::ADMIN_PASSWORD;
  std::optional<std::string> security_group_dn;
  std::optional<std::string> custom_filter;
  TransportType transport = TransportType::plain;
  std::string cert_dir;
  bool use_username_as_email = false;
};

class LdapAuthenticatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCapture::instance();
    slapd = std::make_unique<SlapdServer>();
    // Each directory gets a single CA file: "trusted" the one used to verify the server,
    // "untrusted" a different one. DefaultPortAndCertificateDirectory counts on "trusted" holding
    // exactly one certificate.
    for (auto [dir, ca] : {std::pair{"trusted", slapd->ca_cert_path()},
                           std::pair{"untrusted", slapd->other_ca_cert_path()}}) {
      std::filesystem::create_directory(slapd->dir() + "/" + dir);
      std::filesystem::copy_file(ca, slapd->dir() + "/" + dir + "/ca.crt");
    }
  }
  // The server is held in a static, so without this reset it would live on until the program's
  // static objects are destroyed.
  static void TearDownTestSuite() { slapd.reset(); }
  void SetUp() override { LogCapture::instance().clear(); }

  static Source source(TransportType transport = TransportType::plain) {
    Source s;
    s.transport = transport;
    // StartTLS by name, to check the certificate's DNS name; ldaps by address.
    s.host = transport == TransportType::start_tls ? "localhost" : "127.0.0.1";
    // StartTLS upgrades a connection opened on the plain port, so only ldaps needs a port of its
    // own.
    s.port = transport == TransportType::ssl ? slapd->ldaps_port() : slapd->ldap_port();
    s.cert_dir = slapd->dir() + "/trusted";
    return s;
  }

  // The e-mail attribute is fixed to "mail" here and is not part of Source, so no case can vary
  // it.
  std::unique_ptr<LdapAuthenticator> make(const Source& s) {
    return std::make_unique<LdapAuthenticator>(
        io_.get_executor(), s.host, s.port, s.timeout, s.search_dn, s.username_attribute, "mail",
        s.access_user_dn, s.access_user_pass, s.security_group_dn, s.custom_filter, s.transport,
        s.cert_dir, s.use_username_as_email, SERVER);
  }

  // Runs one authentication; rethrows its failure.
  PrimaryOutcome<UserEmail> authenticate(const Source& s, const std::string& username,
                                         const std::string& password) {
    // The authenticator is a local that the coroutine keeps using. This holds because io_.run()
    // below returns only once the work is finished.
    auto authenticator = make(s);
    auto result = asio::co_spawn(
        io_, testing::settled(authenticator->authenticate(username, password)), asio::use_future);
    // A run() that has ended leaves the context stopped, and the next run() would return at once
    // without doing anything. Tests that log in several times through the same io_ depend on this
    // restart.
    io_.restart();
    io_.run();
    return std::move(*result.get());
  }

  // The kind of refusal or failure, or "ok:<email>" / "ok:absent".
  std::string outcome(const Source& s, const std::string& username, const std::string& password) {
    // Refusals arrive as values and failures as exceptions, and both become a name here. An
    // exception that is not a NamedError passes through and fails the test.
    try {
      auto checked = authenticate(s, username, password);
      if (!checked)
        return std::string(to_string(checked.refusal()));
      return "ok:" + checked->value_or("absent");
    } catch (const platform::NamedError& error) {
      return std::string(error.kind());
    }
  }

  static bool logged(std::string_view part) { return LogCapture::instance().contains(part); }

  static inline std::unique_ptr<SlapdServer> slapd;
  asio::io_context io_;
};

TEST_F(LdapAuthenticatorTest, VerifiesOverEveryTransport) {
  for (auto transport : {TransportType::plain, TransportType::start_tls, TransportType::ssl}) {
    SCOPED_TRACE(static_cast<int>(transport));
    Source s = source(transport);
    EXPECT_EQ(outcome(s, "alice", "alice-pass"), "ok:alice@example.com");
    EXPECT_EQ(outcome(s, "alice", "wrong"), "InvalidCredentialsException");
    EXPECT_EQ(outcome(s, "nobody", "x"), "ResultNotFoundException");
  }
  EXPECT_TRUE(logged("User alice successfully completed primary authentication."));
  EXPECT_TRUE(logged("User alice tried to log in with incorrect credentials."));
  EXPECT_TRUE(logged("User nobody not found in AD."));
  EXPECT_TRUE(logged(std::string(SERVER) + " - "));
}

TEST_F(LdapAuthenticatorTest, UserNamesAndFilters) {
  // configure edits a fresh Source, and expected is compared with the string from outcome().
  struct Case {
    const char* name;
    std::function<void(Source&)> configure;
    const char* username;
    const char* password;
    const char* expected;
  };
  // The returned lambda outlives this call, so it must capture name by value; a reference would
  // dangle.
  auto attribute = [](const char* name) { return [=](Source& s) { s.username_attribute = name; }; };
  auto none = [](Source&) {};
  auto group = [](Source& s) { s.security_group_dn = GROUP_DN; };
  auto custom = [](const char* text) { return [=](Source& s) { s.custom_filter = text; }; };
  const Case cases[] = {
      {"entry without mail", none, "bob", "bob-pass", "ok:absent"},
      {"two entries, right password", none, "twin", "twin-pass", "InvalidSearchResultException"},
      {"star matches only itself", none, "st*r", "star-pass", "ok:star@example.com"},
      {"lone star is no wildcard", none, "*", "star-pass", "ResultNotFoundException"},
      {"parentheses stay in the value", none, "alice)(uid=*", "alice-pass",
       "ResultNotFoundException"},
      {"backslash kept for uid", none, "dom\\user", "domuser-pass", "ok:domuser@example.com"},
      {"domain prefix dropped", attribute("sAMAccountName"), "EXAMPLE\\alice", "alice-pass",
       "ok:alice@example.com"},
      {"domain prefix, any letter case", attribute("samaccountname"), "EXAMPLE\\alice",
       "alice-pass", "ok:alice@example.com"},
      {"only the first backslash splits", attribute("sAMAccountName"), "EXAMPLE\\dom\\user",
       "domuser-pass", "ok:domuser@example.com"},
      {"no prefix rule for uid", none, "EXAMPLE\\alice", "alice-pass", "ResultNotFoundException"},
      {"group member", group, "alice", "alice-pass", "ok:alice@example.com"},
      {"not a group member", group, "bob", "bob-pass", "UserNotInGroupException"},
      {"not a group member, wrong password", group, "bob", "wrong", "UserNotInGroupException"},
      {"no such user, group set", group, "nobody", "x", "ResultNotFoundException"},
      {"two entries, group set", group, "twin", "twin-pass", "ResultNotFoundException"},
      {"custom filter matches", custom("(mail=alice@example.com)"), "alice", "alice-pass",
       "ok:alice@example.com"},
      {"custom filter excludes", custom("(mail=alice@example.com)"), "bob", "bob-pass",
       "ResultNotFoundException"},
      {"custom filter does not parse", custom("(mail=alice"), "alice", "alice-pass",
       "LdapFilterError"},
      {"empty password", none, "alice", "", "InvalidCredentialsException"},
      {"service account refused", [](Source& s) { s.access_user_pass = "not-the-secret"; }, "alice",
       "alice-pass", "LdapResultError"},
      {"service account with empty password", [](Source& s) { s.access_user_pass = ""; }, "alice",
       "alice-pass", "LdapEmptyPasswordError"},
      {"username as e-mail, not an address", [](Source& s) { s.use_username_as_email = true; },
       "alice", "alice-pass", "ok:alice@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source s = source();
    c.configure(s);
    EXPECT_EQ(outcome(s, c.username, c.password), c.expected);
  }
}

TEST_F(LdapAuthenticatorTest, EmptyPasswordIsRefusedBeforeAnyBind) {
  EXPECT_EQ(authenticate(source(), "alice", "").refusal(), PrimaryRefusal::invalid_credentials);
  EXPECT_TRUE(logged("User alice tried to log in with incorrect credentials."));
  // LDAP treats a simple bind with a DN and an empty password as unauthenticated, and a server may
  // report it as a success. The refusal therefore has to come before any search or bind, which the
  // absence of both log lines shows.
  EXPECT_FALSE(logged("Searching for users bind DN."));
  EXPECT_FALSE(logged("Binding DN"));
}

TEST_F(LdapAuthenticatorTest, ServiceAccountFailureIsLoggedWithoutItsPassword) {
  Source s = source();
  s.access_user_pass = "wrong-service-secret";
  // A rejected service account is an error of the setup, not of the user, so it is thrown instead
  // of being returned as a refusal of alice.
  EXPECT_THROW((void)authenticate(s, "alice", "alice-pass"), platform::ldap::LdapResultError);
  EXPECT_TRUE(logged("Could not bind with access user: cn=admin,dc=example,dc=com."));
  for (const auto& line : LogCapture::instance().lines())
    EXPECT_EQ(line.find("wrong-service-secret"), std::string::npos) << line;
}

TEST_F(LdapAuthenticatorTest, UnknownCaFailsTheServiceBindAndIsNoConnectionFailure) {
  // Plain is left out because it involves no certificate.
  for (auto transport : {TransportType::start_tls, TransportType::ssl}) {
    Source s = source(transport);
    s.cert_dir = slapd->dir() + "/untrusted";
    try {
      (void)authenticate(s, "alice", "alice-pass");
      ADD_FAILURE() << "authenticated through an untrusted server";
    } catch (const platform::ldap::LdapTlsError& error) {
      // The server was reached and only its certificate was rejected, so the error must not be
      // classed as a connection failure.
      EXPECT_FALSE(is_connection_failure(error));
    }
  }
  EXPECT_TRUE(logged("Could not bind with access user"));
}

// A port where nothing listens, and one where the kernel completes the
// connection but nobody ever reads or answers.
TEST_F(LdapAuthenticatorTest, UnreachableServersAreConnectionFailures) {
  Source refused = source();
  refused.port = static_cast<std::uint16_t>(testing::unused_tcp_port());
  try {
    (void)authenticate(refused, "alice", "alice-pass");
    ADD_FAILURE() << "no failure from a closed port";
  } catch (const platform::ConnectAttemptError& error) {
    EXPECT_EQ(error.reason(), platform::ConnectFailure::refused);
    EXPECT_TRUE(is_connection_failure(error));
  }

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, which makes bind pick a free port; getsockname then
  // reads back the chosen one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Nothing calls accept. The kernel still completes each handshake and queues the connection, and
  // a backlog of 8 has room for the three attempts below.
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  for (auto transport : {TransportType::plain, TransportType::start_tls, TransportType::ssl}) {
    SCOPED_TRACE(static_cast<int>(transport));
    Source silent = source(transport);
    silent.host = "127.0.0.1";
    silent.port = ntohs(address.sin_port);
    // Converts to 0.3 in the field's unit of seconds, the figure the error text is searched for
    // below.
    silent.timeout = std::chrono::milliseconds(300);
    try {
      (void)authenticate(silent, "alice", "alice-pass");
      ADD_FAILURE() << "no failure from a silent server";
    } catch (const ConnectionError& error) {
      // rfind with position 0 can match only at the start, so this checks for a prefix.
      EXPECT_EQ(std::string(error.what()).rfind("LDAP: ", 0), 0u) << error.what();
      EXPECT_NE(std::string(error.what()).find("0.3"), std::string::npos) << error.what();
    }
  }
  close(listener);
}

TEST_F(LdapAuthenticatorTest, DefaultPortAndCertificateDirectory) {
  struct Case {
    TransportType transport;
    std::optional<std::int64_t> port;
    std::uint16_t expected_port;
    bool port_notice;
  };
  // A missing port and port 0 both select the default, 636 for ssl and 389 for the other two, and
  // log a notice. An explicit 10636 is kept without one.
  for (const Case& c : {Case{TransportType::ssl, std::nullopt, 636, true},
                        Case{TransportType::start_tls, 0, 389, true},
                        Case{TransportType::plain, std::nullopt, 389, true},
                        Case{TransportType::ssl, 10636, 10636, false}}) {
    // Without this, the directory message from the ssl and StartTLS cases would still be captured
    // when the plain case expects none.
    LogCapture::instance().clear();
    Source s = source(c.transport);
    s.port = c.port;
    s.cert_dir = "/nonexistent/zolmar-certs";
    // Construction alone resolves the port and reads the certificate directory, so io_ is never
    // run here. A missing directory is logged and does not stop the constructor.
    auto authenticator = make(s);
    EXPECT_EQ(authenticator->settings().port, c.expected_port);
    EXPECT_EQ(logged("using default port: " + std::to_string(c.expected_port) + "."),
              c.port_notice);
    // Plain never looks at the certificate directory.
    EXPECT_EQ(logged("Certs directory does not exist under the path: /nonexistent/zolmar-certs."),
              c.transport != TransportType::plain);
  }
  Source s = source(TransportType::ssl);
  EXPECT_EQ(make(s)->settings().ca_certs.size(), 1u);
}

// A request is judged for its own user: the right password accepts it with
// the entry's e-mail (bob has none), a wrong one is a refusal answered, not
// thrown.
TEST_F(LdapAuthenticatorTest, AnswersTheRequestOfItsUser) {
  // One authenticator serves both logins, so the refusal of the second also shows that the earlier
  // accept is not carried over.
  auto authenticator = make(source(TransportType::start_tls));
  auto answer = [&](const std::string& password) {
    // The request belongs to this exchange, which stays in scope until io_.run() has finished the
    // coroutine using it.
    testing::Exchange exchange("bob", password);
    auto done = asio::co_spawn(
        io_, authenticator->answer(exchange.transporter->request(), password), asio::use_future);
    io_.restart();
    io_.run();
    return done.get();
  };
  const SourceAnswer accepted = answer("bob-pass");
  EXPECT_EQ(accepted.verdict, SourceAnswer::Verdict::accepted);
  // Bob's entry has no mail attribute, so the login is accepted with an absent e-mail, the
  // "ok:absent" of the table above.
  EXPECT_EQ(accepted.email, std::nullopt);
  EXPECT_TRUE(accepted.accept_attrs.empty());
  EXPECT_FALSE(accepted.reply);

  const SourceAnswer refused = answer("wrong");
  EXPECT_EQ(refused.verdict, SourceAnswer::Verdict::rejected);
  EXPECT_FALSE(refused.reply);
  EXPECT_TRUE(logged("User bob tried to log in with incorrect credentials."));
}

}  // namespace
}  // namespace zolmar
