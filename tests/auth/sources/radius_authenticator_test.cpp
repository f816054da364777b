// The upstream RADIUS source against a real FreeRADIUS: the password check,
// the forwarding of whole requests from radclient through our listener, and
// upstream servers that never answer.

#include "auth/sources/radius_authenticator.hpp"

#include "auth/handlers/two_factor_auth_handler.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/connection_failure.hpp"
#include "common/exceptions.hpp"
#include "common/primary_refusal.hpp"
#include "config/radius_config.hpp"
#include "platform/event_loop.hpp"
#include "platform/radius/packet_codec.hpp"
#include "platform/udp_port.hpp"
#include "radius/radius_server.hpp"
#include "radius/radius_test_support.hpp"
#include "radius/radius_transporter.hpp"
#include "support/fake_coordinator.hpp"
#include "support/freeradius_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/run_command.hpp"
#include "support/settled.hpp"

namespace zolmar {
namespace {

namespace asio = boost::asio;
namespace radius = platform::radius;
using testing::FakeCoordinator;
using testing::FreeRadiusOptions;
using testing::FreeRadiusServer;
using ::testing::HasSubstr;
using testing::LogCapture;

constexpr const char* SERVER_NAME = "Server 1 \"standard\" (127.0.0.1:0)";
constexpr const char* TIMEOUT_TEXT = "Radius: Connection failed due to exceeded timeout.";

std::shared_ptr<const radius::Dictionary> dictionary() {
  static const auto loaded = std::make_shared<const radius::Dictionary>(
      radius::Dictionary::load(ZOLMAR_SOURCE_DIR "/resources/dictionary"));
  return loaded;
}

// Records every hand-over, with the NAS-IP-Address the handed-over request
// carries, and answers Access-Accept at once, as a second factor that
// succeeds would.
struct SourceSettings {
  std::uint16_t port = 0;
  std::string secret;
  std::chrono::duration<double> timeout{2};
  int retries = 2;
  std::optional<std::string> nas_ip;
  bool use_username_as_email = false;
  bool proxy_requests = false;
  bool require_message_authenticator = false;
  bool forward_with_own_secret = false;
};

std::shared_ptr<RadiusAuthenticator> make_source(asio::any_io_executor executor,
                                                 const SourceSettings& s) {
  return std::make_shared<RadiusAuthenticator>(
      std::move(executor), dictionary(), "127.0.0.1", s.port, s.secret, s.timeout, s.retries,
      s.nas_ip, "Zolmar-Email", s.use_username_as_email, SERVER_NAME, s.proxy_requests,
      s.require_message_authenticator, ServerMetrics::detached(), "RADIUS",
      s.forward_with_own_secret);
}

// Runs one operation on its own io_context to the end.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> operation) {
  auto result = asio::co_spawn(io, testing::settled(std::move(operation)), asio::use_future);
  io.restart();
  io.run();
  return std::move(*result.get());
}

class UpstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upstream_ = new FreeRadiusServer(); }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  void SetUp() override {
    LogCapture::instance();
    LogCapture::instance().clear();
  }

  SourceSettings settings() const {
    SourceSettings s;
    s.port = upstream_->port();
    s.secret = upstream_->secret();
    return s;
  }

  static FreeRadiusServer* upstream_;
  asio::io_context io_;
};

FreeRadiusServer* UpstreamTest::upstream_ = nullptr;

// The upstream server only takes requests signed with a Message-Authenticator
// (the fixture's client entry requires it), so every accept here also shows
// that our requests carry one.
TEST_F(UpstreamTest, PasswordCheckGivesTheEmailOnAcceptAndRefusesEverythingElse) {
  struct Case {
    const char* user;
    const char* password;
    bool use_username_as_email;
    std::optional<std::string> email;  // nothing: refused as invalid credentials
    std::vector<std::string> lines;
  };
  const std::string no_email =
      "Email address attribute: 'Zolmar-Email' not returned in Access-Accept response for "
      "user: bob";
  const Case cases[] = {
      {"alice",
       "alice-pass",
       false,
       "alice@example.com",
       {"User alice successfully completed primary authentication."}},
      {"bob", "bob-pass", false, "", {no_email}},
      {"alice",
       "wrong",
       false,
       std::nullopt,
       {"User alice tried to login with incorrect credentials."}},
      // An Access-Challenge counts as a wrong password.
      {"carol",
       "carol-pass",
       false,
       std::nullopt,
       {"User carol tried to login with incorrect credentials."}},
      {"nobody", "nobody-pass", false, std::nullopt, {"User nobody tried to login"}},
      {"eve@example.com", "eve-pass", true, "eve@example.com", {}},
      {"alice",
       "alice-pass",
       true,
       "alice@example.com",
       {"Cannot use username: alice as an email address."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    LogCapture::instance().clear();
    auto s = settings();
    s.use_username_as_email = c.use_username_as_email;
    auto source = make_source(io_.get_executor(), s);
    const PrimaryOutcome<UserEmail> checked = run(io_, source->authenticate(c.user, c.password));
    if (c.email) {
      ASSERT_TRUE(checked);
      ASSERT_TRUE(checked->has_value());  // empty, never absent
      EXPECT_EQ(**checked, *c.email);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.refusal(), PrimaryRefusal::invalid_credentials);
    }
    EXPECT_TRUE(LogCapture::instance().contains(std::string(SERVER_NAME) + " - Radius: User " +
                                                c.user + " started authentication."));
    for (const auto& line : c.lines)
      EXPECT_TRUE(LogCapture::instance().contains(line)) << line;
    EXPECT_TRUE(LogCapture::instance().contains("Sending authentication request."));
    EXPECT_TRUE(
        LogCapture::instance().contains("Response packet received from the RADIUS server."));
    // The dumps mask the password.
    EXPECT_FALSE(LogCapture::instance().contains(c.password));
  }
}

TEST_F(UpstreamTest, PasswordCheckSendsTheConfiguredNasIpAddress) {
  // The upstream accepts user "nas" only from NAS-IP-Address 192.0.2.7.
  auto s = settings();
  EXPECT_EQ(run(io_, make_source(io_.get_executor(), s)->authenticate("nas", "nas-pass")).refusal(),
            PrimaryRefusal::invalid_credentials);
  s.nas_ip = "192.0.2.7";
  EXPECT_EQ(*run(io_, make_source(io_.get_executor(), s)->authenticate("nas", "nas-pass")),
            UserEmail(""));
}

// The e-mail attribute as the codec gives it: text as it comes, octets as
// UTF-8 text, octets that are not UTF-8 a failure.
TEST(RadiusClientTest, EmailFromResponse) {
  asio::io_context io;
  struct Case {
    const char* attr_name;
    std::string octets;
    std::optional<std::string> email;  // nothing: PacketError
  };
  const Case cases[] = {
      {"Zolmar-Email", "jo@example.com", "jo@example.com"},
      {"Class", "jo@example.com", "jo@example.com"},
      {"Class", "j\xc3\xb6@example.com", "j\xc3\xb6@example.com"},
      {"Class", "jo\xff@example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attr_name + (": " + c.octets));
    RadiusClient client(io.get_executor(), dictionary(), "127.0.0.1", 1812, "s",
                        std::chrono::seconds(1), 1, std::nullopt, c.attr_name, false, SERVER_NAME);
    radius::Packet reply(*dictionary(), radius::ACCESS_ACCEPT, 1, {}, "s");
    reply.add(c.attr_name, c.octets);
    reply.add(c.attr_name, "second@example.com");
    if (c.email) {
      EXPECT_EQ(client.get_email_from_response(reply, "jo"), *c.email);
    } else {
      EXPECT_THROW(client.get_email_from_response(reply, "jo"), radius::PacketError);
    }
  }
}

// radclient -> our listener -> mode standard (append mode off) -> the
// source, forwarding -> FreeRADIUS.
class ForwardingTest : public UpstreamTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { start(GetParam()); }

  // Without `own_secret` the forwarded leg is protected by the listener's
  // secret (the one the RADIUS client hid its password with), not by the
  // source's own. With it, as with CLIENTS, the RADIUS client has a secret
  // the upstream server does not know, and the source's secret protects the
  // forwarded leg.
  void start(bool own_secret) {
    UpstreamTest::SetUp();
    auto s = settings();
    s.proxy_requests = true;
    s.nas_ip = "192.0.2.7";
    s.forward_with_own_secret = own_secret;
    client_secret_ = own_secret ? "client-secret-the-upstream-never-saw" : upstream_->secret();
    if (!own_secret)
      s.secret = "source-secret-not-used-when-forwarding";
    source_ = make_source(loop_.executor(), s);
    auto handler = std::make_shared<TwoFactorAuthHandler>(
        PrimaryAuthenticators{{"RADIUS", source_}}, coordinator_, false, ",", SERVER_NAME, 1000);
    listener_ = std::make_shared<RADIUSAccess>(
        SERVER_NAME, ClientTable::everyone(client_secret_), dictionary(), handler, "",
        ReplySettings{.radius_class_attr = "vpn-users"}, loop_.executor());
    port_ = platform::UdpPort::listen(loop_.executor(), "127.0.0.1", 0, listener_);
    thread_ = std::thread([this] { loop_.run(); });
  }

  void TearDown() override {
    port_->stop_listening();
    loop_.stop();
    thread_.join();
  }

  // One radclient run against the listener. radclient checks the Response
  // Authenticator and Message-Authenticator of the reply, the expected file
  // its code and every attribute (none may be missing or extra); it exits 0
  // only when all of them match.
  testing::CommandRun radclient(const std::string& request, const std::string& expected) {
    const auto dir =
        std::filesystem::path(upstream_->dir()) / ("radclient-" + std::to_string(++runs_));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "request") << request << "Message-Authenticator = 0x00\n";
    std::ofstream(dir / "expected") << expected << "Message-Authenticator =* 0x00\n";
    // -d: the fixture's directory, whose dictionary holds Zolmar-Email.
    const std::string command = "radclient -x -d " + upstream_->dir() + " -r 1 -t 3 -f " +
                                (dir / "request").string() + ":" + (dir / "expected").string() +
                                " 127.0.0.1:" + std::to_string(port_->local_port()) + " auth " +
                                client_secret_;
    return testing::run_command(command);
  }

  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++found;
    return found;
  }

  platform::EventLoop loop_;
  std::shared_ptr<FakeCoordinator> coordinator_ = [] {
    auto coordinator = std::make_shared<FakeCoordinator>();
    coordinator->accept = true;
    return coordinator;
  }();
  std::shared_ptr<RadiusAuthenticator> source_;
  std::shared_ptr<RADIUSAccess> listener_;
  std::shared_ptr<platform::UdpPort> port_;
  std::thread thread_;
  int runs_ = 0;
  std::string client_secret_;
};

// Each case runs both ways: false, the RADIUS client shares its secret with
// the upstream server; true, the client has its own (CLIENTS).
INSTANTIATE_TEST_SUITE_P(Secrets, ForwardingTest, ::testing::Bool(),
                         [](const auto& info) -> std::string {
                           return info.param ? "ClientsOwnSecret" : "SharedSecret";
                         });

// An upstream Access-Accept goes through the second factor (here one that
// succeeds at once): the final Access-Accept carries the upstream attributes,
// whose Class replaces the configured one, and the client's Proxy-State once.
TEST_P(ForwardingTest, AcceptedPapAndChapRequestsGetTheUpstreamAttributes) {
  const char* requests[] = {
      "User-Name = \"alice\"\nUser-Password = \"alice-pass\"\n",
      "User-Name = \"alice\"\nCHAP-Password = \"alice-pass\"\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    auto run = radclient(std::string(request) + "Proxy-State = 0x6869\n",
                         "Response-Packet-Type == Access-Accept\n"
                         "Class == 0x616c696365\n"
                         "Reply-Message == \"Hello alice\"\n"
                         "Zolmar-Email == \"alice@example.com\"\n"
                         "Proxy-State == 0x6869\n");
    EXPECT_EQ(run.status, 0) << run.output;
    const auto reply = run.output.substr(run.output.find("Received Access-Accept"));
    EXPECT_EQ(count(reply, "Class ="), 1u) << reply;
    EXPECT_EQ(count(reply, "Proxy-State ="), 1u) << reply;
    EXPECT_EQ(count(reply, "Message-Authenticator ="), 1u) << reply;
  }
  EXPECT_EQ(coordinator_->emails(),
            (std::vector<UserEmail>{"alice@example.com", "alice@example.com"}));
  EXPECT_TRUE(LogCapture::instance().contains(
      "PROXY_REQUESTS set to true. Proxying the request from user: alice"));
  EXPECT_TRUE(LogCapture::instance().contains("Response packet received from the RADIUS server"));
}

// Any other upstream answer goes back to the RADIUS client as it came, with
// a Response Authenticator and Message-Authenticator of the listener's, and
// no second factor follows.
TEST_P(ForwardingTest, OtherAnswersAreRelayed) {
  struct Case {
    const char* request;
    const char* expected;
  };
  const Case cases[] = {
      {"User-Name = \"alice\"\nUser-Password = \"wrong\"\n",
       "Response-Packet-Type == Access-Reject\nReply-Message == \"Hello alice\"\n"
       "Class == 0x616c696365\nZolmar-Email == \"alice@example.com\"\n"},
      {"User-Name = \"alice\"\nCHAP-Password = \"wrong\"\n",
       "Response-Packet-Type == Access-Reject\nReply-Message == \"Hello alice\"\n"
       "Class == 0x616c696365\nZolmar-Email == \"alice@example.com\"\n"},
      {"User-Name = \"carol\"\nUser-Password = \"carol-pass\"\n",
       "Response-Packet-Type == Access-Challenge\nState == 0x73746174653031\n"
       "Reply-Message == \"Enter OTP\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto run = radclient(c.request, c.expected);
    EXPECT_EQ(run.status, 0) << run.output;
  }
  EXPECT_TRUE(coordinator_->emails().empty());
  EXPECT_EQ(LogCapture::instance().matching("tried to login with incorrect credentials").size(),
            2u);
}

// The upstream accepts "nas" only from NAS-IP-Address 192.0.2.7; the client
// says 10.0.0.1 and the source replaces it in what it forwards, while the
// request handed over still says what the client sent. The upstream accept
// has no Class, so the configured one stays.
TEST_P(ForwardingTest, NasIpAddressOfTheClientIsReplaced) {
  auto run =
      radclient("User-Name = \"nas\"\nUser-Password = \"nas-pass\"\nNAS-IP-Address = 10.0.0.1\n",
                "Response-Packet-Type == Access-Accept\nClass == 0x76706e2d7573657273\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(coordinator_->emails(), (std::vector<UserEmail>{""}));
  EXPECT_EQ(coordinator_->nas_ips(), std::vector<std::string>{"10.0.0.1"});
}

// A UDP socket on 127.0.0.1 that never answers; counts what reached it.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd_); }

  std::uint16_t port() const { return port_; }
  int datagrams() {
    int found = 0;
    char buffer[4096];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
      ++found;
    return found;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Nothing listening (the port answers with ICMP port-unreachable) and a port
// that never answers both end in the connection failure after every try, in
// the password check and in forwarding; meanwhile the loop serves another
// exchange with a working server.
TEST_F(UpstreamTest, UnreachableUpstreamFailsAfterAllTriesWhileTheLoopServesOthers) {
  constexpr std::chrono::milliseconds TIMEOUT{300};
  constexpr int RETRIES = 3;
  for (bool silent : {false, true}) {
    for (bool forwarding : {false, true}) {
      SCOPED_TRACE(std::string(silent ? "silent port" : "closed port") +
                   (forwarding ? ", forwarding" : ", password check"));
      SilentPort silent_port;
      auto s = settings();
      s.port = silent ? silent_port.port() : testing::free_udp_port();
      s.timeout = TIMEOUT;
      s.retries = RETRIES;
      s.proxy_requests = forwarding;
      auto unreachable = make_source(io_.get_executor(), s);
      auto working = make_source(io_.get_executor(), settings());

      auto transport = std::make_shared<testing::RecordingTransport>();
      auto transporter = std::make_shared<RadiusTransporter>(
          1,
          RadiusRequest(testing::access_request(upstream_->secret(), "alice", "alice-pass"),
                        PacketSource{"127.0.0.1", 5000}, ""),
          transport, "");

      std::optional<std::string> failure;
      bool failure_is_connection_failure = false;
      bool worked_while_waiting = false;
      const auto started = std::chrono::steady_clock::now();
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            try {
              if (forwarding) {
                co_await unreachable->answer(transporter->request(), "alice-pass");
              } else {
                (void)co_await unreachable->authenticate("alice", "alice-pass");
              }
            } catch (const ConnectionError& error) {
              failure = error.what();
              failure_is_connection_failure = is_connection_failure(error);
            }
          },
          asio::detached);
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            auto checked = co_await working->authenticate("alice", "alice-pass");
            worked_while_waiting = checked && *checked == "alice@example.com" && !failure;
          },
          asio::detached);
      io_.restart();
      io_.run();
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

      EXPECT_EQ(failure, TIMEOUT_TEXT);
      EXPECT_TRUE(failure_is_connection_failure);
      EXPECT_TRUE(worked_while_waiting);
      // Not cut short by the port-unreachable reports.
      EXPECT_GE(elapsed, TIMEOUT * RETRIES * 0.95);
      if (silent) {
        EXPECT_EQ(silent_port.datagrams(), RETRIES);
      }
      EXPECT_TRUE(transport->sent().empty());
    }
  }
}

// An upstream server that does not sign its replies is accepted unless the
// source requires signed replies; then its replies count as lost.
TEST(UnsignedUpstreamTest, RequireMessageAuthenticatorDropsUnsignedReplies) {
  LogCapture::instance();
  FreeRadiusOptions options;
  options.sign_replies = false;
  FreeRadiusServer upstream(options);
  asio::io_context io;
  SourceSettings s;
  s.port = upstream.port();
  s.secret = upstream.secret();
  s.timeout = std::chrono::milliseconds(300);
  s.retries = 1;

  EXPECT_EQ(*run(io, make_source(io.get_executor(), s)->authenticate("alice", "alice-pass")),
            UserEmail("alice@example.com"));
  s.require_message_authenticator = true;
  try {
    (void)run(io, make_source(io.get_executor(), s)->authenticate("alice", "alice-pass"));
    ADD_FAILURE() << "an unsigned reply was taken";
  } catch (const ConnectionError& error) {
    EXPECT_STREQ(error.what(), TIMEOUT_TEXT);
  }
}

TEST(RadiusConfigTest, RequireMessageAuthenticatorIsABooleanKeyOffByDefault) {
  const auto section = [](const char* extra) {
    return ConfigJson::parse(std::string(R"({"SERVER_IP": "192.0.2.1")") + extra + "}");
  };
  EXPECT_FALSE(RadiusConfig::parse_section(section(""), "RADIUS", dictionary())
                   .require_message_authenticator);
  EXPECT_TRUE(RadiusConfig::parse_section(section(R"(, "REQUIRE_MESSAGE_AUTHENTICATOR": true)"),
                                          "RADIUS", dictionary())
                  .require_message_authenticator);
  EXPECT_THROW(RadiusConfig::parse_section(section(R"(, "REQUIRE_MESSAGE_AUTHENTICATOR": "maybe")"),
                                           "RADIUS", dictionary()),
               ZolmarException);
}

}  // namespace
}  // namespace zolmar
