#include <boost/asio/ssl/context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/ldap/ldap_connection.hpp"
#include "platform/ldap/ldap_errors.hpp"
#include "platform/ldap/scripted_peer.hpp"
#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/slapd_server.hpp"

namespace zolmar::platform::ldap {
namespace {

namespace asio = boost::asio;
using testing::run_on;
using zolmar::testing::SlapdServer;

constexpr const char* CLASS_FILTER =
    "(|(&(objectClass=user)(objectCategory=person))(objectClass=inetOrgPerson)"
    "(objectClass=organizationalPerson))";
constexpr const char* ALICE_DN = "uid=alice,ou=people,dc=example,dc=com";

class SlapdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd = std::make_unique<SlapdServer>(); }
  static void TearDownTestSuite() { slapd.reset(); }

  static std::shared_ptr<asio::ssl::context> trusting(const std::string& ca_file) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->load_verify_file(ca_file);
    return context;
  }

  static LdapConnectionOptions options(LdapTransport transport) {
    LdapConnectionOptions options;
    options.transport = transport;
    // StartTLS goes by name, to check the certificate's DNS name and server
    // name indication; the others by the address in the certificate.
    options.host = transport == LdapTransport::start_tls ? "localhost" : "127.0.0.1";
    options.port = transport == LdapTransport::ldaps ? slapd->ldaps_port() : slapd->ldap_port();
    options.connect_timeout = std::chrono::seconds(5);
    options.operation_timeout = std::chrono::seconds(5);
    options.tls_context = trusting(slapd->ca_cert_path());
    return options;
  }

  LdapConnection connect(const LdapConnectionOptions& connection_options) {
    std::optional<LdapConnection> connection;
    run_on(io_, [&]() -> asio::awaitable<void> {
      connection.emplace(co_await LdapConnection::connect(io_.get_executor(), connection_options));
    });
    return std::move(*connection);
  }

  // DNs of the entries a whole-subtree search for `filter` finds.
  std::set<std::string> find(LdapConnection& connection, Filter filter) {
    SearchRequest request;
    request.base_dn = SlapdServer::BASE_DN;
    request.size_limit = 2;
    request.filter = std::move(filter);
    request.attributes = {"uid", "mail"};
    auto result = run_on(io_, [&] { return connection.search(request); });
    EXPECT_TRUE(result.done.ok()) << result_code_text(result.done.result_code);
    std::set<std::string> dns;
    for (const auto& entry : result.entries)
      dns.insert(entry.dn);
    return dns;
  }

  static Filter user_filter(const std::string& uid) {
    return Filter::all_of({parse_filter(CLASS_FILTER), Filter::equality("uid", uid)});
  }

  static inline std::unique_ptr<SlapdServer> slapd;
  asio::io_context io_;
};

class SlapdTransportTest : public SlapdTest, public ::testing::WithParamInterface<LdapTransport> {};

INSTANTIATE_TEST_SUITE_P(Transports, SlapdTransportTest,
                         ::testing::Values(LdapTransport::plain, LdapTransport::start_tls,
                                           LdapTransport::ldaps),
                         [](const auto& info) {
                           switch (info.param) {
                             case LdapTransport::plain:
                               return "plain";
                             case LdapTransport::start_tls:
                               return "start_tls";
                             case LdapTransport::ldaps:
                               return "ldaps";
                           }
                           return "unknown";
                         });

TEST_P(SlapdTransportTest, SearchThenBindAgainstTheDirectory) {
  auto connection = connect(options(GetParam()));
  run_on(io_, [&] { return connection.wait_tls_ready(); });
  run_on(io_, [&] {
    return connection.simple_bind(SlapdServer::ADMIN_DN, SlapdServer::ADMIN_PASSWORD);
  });

  struct Case {
    std::string uid;
    std::set<std::string> dns;
  };
  const Case cases[] = {
      {"alice", {ALICE_DN}},
      {"nobody", {}},
      {"twin", {"uid=twin,ou=people,dc=example,dc=com", "uid=twin,ou=staff,dc=example,dc=com"}},
      // Special characters match literally.
      {"st*r", {"uid=st*r,ou=people,dc=example,dc=com"}},
      {"*", {}},
      {"s*", {}},
      {"dom\\user", {"uid=dom\\5Cuser,ou=people,dc=example,dc=com"}},
      {"alice)(uid=*", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find(connection, user_filter(c.uid)), c.dns) << c.uid;
  }

  // The group is reached through the memberOf overlay.
  auto in_vpn = [](const std::string& uid) {
    return Filter::all_of(
        {user_filter(uid), Filter::equality("memberOf", "cn=vpn,ou=groups,dc=example,dc=com")});
  };
  EXPECT_EQ(find(connection, in_vpn("alice")), std::set<std::string>{ALICE_DN});
  EXPECT_EQ(find(connection, in_vpn("bob")), std::set<std::string>{});

  // Only the requested attributes come back.
  SearchRequest request;
  request.base_dn = SlapdServer::BASE_DN;
  request.filter = user_filter("alice");
  request.attributes = {"uid", "mail"};
  auto result = run_on(io_, [&] { return connection.search(request); });
  ASSERT_EQ(result.entries.size(), 1u);
  ASSERT_NE(result.entries[0].find("mail"), nullptr);
  EXPECT_EQ(*result.entries[0].find("mail"), std::vector<std::string>{"alice@example.com"});
  EXPECT_EQ(result.entries[0].find("cn"), nullptr);

  // The user's own bind: wrong password, then the right one.
  auto wrong = run_on(io_, [&] { return connection.bind(ALICE_DN, "not-her-pass"); });
  EXPECT_EQ(wrong.result_code, result_code::INVALID_CREDENTIALS);
  try {
    run_on(io_, [&] { return connection.simple_bind(ALICE_DN, "not-her-pass"); });
    ADD_FAILURE() << "wrong password accepted";
  } catch (const LdapResultError& error) {
    EXPECT_EQ(error.result_code(), result_code::INVALID_CREDENTIALS);
    EXPECT_EQ(std::string(error.what()).find("not-her-pass"), std::string::npos);
  }
  EXPECT_TRUE(run_on(io_, [&] { return connection.bind(ALICE_DN, "alice-pass"); }).ok());

  run_on(io_, [&] { return connection.unbind(); });
  EXPECT_FALSE(connection.is_open());
}

TEST_F(SlapdTest, SizeLimitTwoReturnsTwoEntriesAndSizeLimitExceeded) {
  auto connection = connect(options(LdapTransport::plain));
  run_on(io_, [&] {
    return connection.simple_bind(SlapdServer::ADMIN_DN, SlapdServer::ADMIN_PASSWORD);
  });
  SearchRequest request;
  request.base_dn = SlapdServer::BASE_DN;
  request.size_limit = 2;
  request.filter = parse_filter("(objectClass=inetOrgPerson)");
  auto result = run_on(io_, [&] { return connection.search(request); });
  EXPECT_EQ(result.done.result_code, result_code::SIZE_LIMIT_EXCEEDED);
  EXPECT_EQ(result.entries.size(), 2u);
}

TEST_F(SlapdTest, AnonymousAndUnauthenticatedBinds) {
  auto connection = connect(options(LdapTransport::plain));
  // Anonymous bind succeeds, but this directory shows nothing to anonymous.
  EXPECT_TRUE(run_on(io_, [&] { return connection.anonymous_bind(); }).ok());
  SearchRequest request;
  request.base_dn = SlapdServer::BASE_DN;
  request.filter = user_filter("alice");
  auto result = run_on(io_, [&] { return connection.search(request); });
  EXPECT_EQ(result.done.result_code, 32) << "noSuchObject: the base is hidden from anonymous";
  EXPECT_TRUE(result.entries.empty());
  // A name with an empty password is never sent.
  EXPECT_THROW(run_on(io_, [&] { return connection.bind(ALICE_DN, ""); }), LdapEmptyPasswordError);
  EXPECT_TRUE(connection.is_open());
}

TEST_F(SlapdTest, ServerCertificateFromAnUnknownCaFailsTheTlsGate) {
  for (auto transport : {LdapTransport::start_tls, LdapTransport::ldaps}) {
    auto connection_options = options(transport);
    connection_options.tls_context = trusting(slapd->other_ca_cert_path());
    auto connection = connect(connection_options);
    try {
      run_on(io_, [&] {
        return connection.simple_bind(SlapdServer::ADMIN_DN, SlapdServer::ADMIN_PASSWORD);
      });
      ADD_FAILURE() << "bind succeeded with an untrusted certificate";
    } catch (const LdapTlsError& error) {
      EXPECT_NE(std::string(error.what()).find("certificate verify failed"), std::string::npos)
          << error.what();
    }
    EXPECT_THROW(run_on(io_, [&] { return connection.unbind(); }), LdapTlsError);
  }
}

TEST_F(SlapdTest, ServerNameIsCheckedAgainstTheCertificate) {
  // A TLS peer whose certificate, signed by the trusted CA, names another host.
  const std::string d = slapd->dir() + "/";
  slapd->run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=elsewhere.test",
              "-keyout", d + "elsewhere.key", "-out", d + "elsewhere.csr"});
  {
    std::ofstream ext(d + "elsewhere.ext");
    ext << "subjectAltName=DNS:elsewhere.test,IP:192.0.2.1\nextendedKeyUsage=serverAuth\n";
  }
  slapd->run({"openssl", "x509", "-req", "-in", d + "elsewhere.csr", "-CA", d + "ca.crt", "-CAkey",
              d + "ca.key", "-CAcreateserial", "-days", "2", "-out", d + "elsewhere.crt",
              "-extfile", d + "elsewhere.ext"});
  const auto port = static_cast<std::uint16_t>(zolmar::testing::unused_tcp_port());
  zolmar::testing::PeerProcess peer;
  peer.start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
              "-cert", d + "elsewhere.crt", "-key", d + "elsewhere.key"},
             d + "elsewhere.log");
  peer.expect_ready(
      "openssl s_server", [&] { return zolmar::testing::accepts_tcp(port); },
      std::chrono::seconds(5));

  auto connection_options = options(LdapTransport::ldaps);
  connection_options.port = port;
  auto connection = connect(connection_options);
  try {
    run_on(io_, [&] { return connection.wait_tls_ready(); });
    ADD_FAILURE() << "TLS accepted a certificate for another host";
  } catch (const LdapTlsError& error) {
    EXPECT_NE(std::string(error.what()).find("certificate verify failed"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace zolmar::platform::ldap
