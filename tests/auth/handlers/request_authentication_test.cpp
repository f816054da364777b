// What reaches a mode's handler, and what it lets reach a primary source: the
// listener with the Message-Authenticator policy of the server's settings in
// front of the handler of its mode, as start-up wires them.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <span>

#include "auth/handlers/challenge_auth_handler.hpp"
#include "auth/handlers/handler_test_support.hpp"
#include "auth/handlers/nocred_auth_handler.hpp"
#include "auth/handlers/two_factor_auth_handler.hpp"
#include "config/proxy_config.hpp"
#include "radius/radius_server.hpp"
#include "support/log_capture.hpp"

namespace zolmar {
namespace {

using namespace testing;
namespace radius = platform::radius;

std::shared_ptr<AbstractAuthHandler> handler_for(const ServerConfig& settings,
                                                 PrimaryAuthenticators sources,
                                                 std::shared_ptr<FakeCoordinator> coordinator) {
  const auto limits = HandlerLimits::of(settings);
  switch (settings.mode) {
    case ServerMode::no_cred:
      return std::make_shared<NoCredAuthHandler>(coordinator, settings.name);
    case ServerMode::challenge:
      return std::make_shared<ChallengeAuthHandler>(std::move(sources), coordinator, settings.name,
                                                    settings.challenge_prompt, limits);
    default:
      return std::make_shared<TwoFactorAuthHandler>(
          std::move(sources), coordinator, settings.use_append_mode, settings.append_mode_separator,
          settings.name, limits.max_primary_checks);
  }
}

// One server built from its settings, its port replaced by a recording
// transport and its loop run by the test.
struct Server {
  // `entry` holds the settings of the server entry besides those every
  // server needs.
  // `claims`: duplicate claims in a shared store, behind a local cache.
  explicit Server(ConfigJson entry, std::shared_ptr<DuplicateClaims> claims = nullptr) {
    LogCapture::instance();
    entry["AUTH_SOURCE"] = "LDAP";
    entry["ZOLMAR_TOKEN"] = "token";
    entry["ZOLMAR_SECRET"] = "secret";
    entry["AUTH_METHOD"] = "push";
    settings = ProxyConfig::create_server_config(entry, 1);
    listener = std::make_shared<RADIUSAccess>(
        settings.name, ClientTable::everyone(SECRET), shared_test_dictionary(),
        handler_for(settings, {{"LDAP", source}}, coordinator), "", ReplySettings::of(settings),
        io.get_executor(), MessageAuthenticatorPolicy::of(settings),
        claims ? std::make_shared<DuplicateCache>() : nullptr, std::move(claims));
    listener->open(replies);
  }

  // Hands the datagram to the listener and runs what it started to its end.
  void receive(const std::string& datagram) {
    listener->datagram_received(
        std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()),
        "10.0.0.5", 1000);
    io.restart();
    io.run();
  }

  boost::asio::io_context io;
  ServerConfig settings;
  std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>(Outcome::accept);
  std::shared_ptr<RecordingTransport> replies = std::make_shared<RecordingTransport>();
  std::shared_ptr<RADIUSAccess> listener;
};

// alice's Access-Request with a User-Password revealing `password` (none
// when not given), a CHAP-Password and a State as asked.
radius::Packet request_carrying(const std::optional<std::string>& password, bool chap,
                                const std::optional<std::string>& state) {
  auto packet = access_request(SECRET, "alice", "");
  if (password)
    packet.add("User-Password", radius::hide_password(packet, *password));
  if (chap)
    packet.add("CHAP-Password", std::string(17, '\x01'));
  if (state)
    packet.add("State", *state);
  return packet;
}

enum class Signature { valid, absent, invalid };
enum class Result { dropped, rejected, handed_over, challenged };

TEST(RequestAuthenticationTest, ModeSignatureAndPasswordDecideWhatIsHandled) {
  struct Case {
    std::string mode;
    Signature signature;
    bool password;
    Result result;
    bool source_asked;
  };
  using enum Signature;
  using enum Result;
  // The setting turned off by hand in mode nocred, and on in mode standard.
  const std::string nocred_unsigned = "nocred, REQUIRE_MESSAGE_AUTHENTICATOR false";
  const std::string standard_signed = "standard, REQUIRE_MESSAGE_AUTHENTICATOR true";
  const Case cases[] = {
      // nocred proves nothing but the signature: unsigned requests never get in.
      {"nocred", valid, true, handed_over, false},
      {"nocred", valid, false, handed_over, false},
      {"nocred", absent, true, dropped, false},
      {"nocred", absent, false, dropped, false},
      {"nocred", invalid, true, dropped, false},
      {"nocred", invalid, false, dropped, false},
      {"standard", valid, true, handed_over, true},
      {"standard", valid, false, rejected, false},
      {"standard", absent, true, handed_over, true},
      {"standard", absent, false, rejected, false},
      {"standard", invalid, true, dropped, false},
      {"standard", invalid, false, dropped, false},
      {"challenge", valid, true, challenged, true},
      {"challenge", valid, false, rejected, false},
      {"challenge", absent, true, challenged, true},
      {"challenge", absent, false, rejected, false},
      {"challenge", invalid, true, dropped, false},
      {"challenge", invalid, false, dropped, false},
      {nocred_unsigned, absent, true, handed_over, false},
      {nocred_unsigned, invalid, true, dropped, false},
      {standard_signed, absent, true, dropped, false},
      {standard_signed, valid, true, handed_over, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + ", signature " + std::to_string(int(c.signature)) +
                 (c.password ? ", with password" : ", without password"));
    ConfigJson entry{{"MODE", c.mode.substr(0, c.mode.find(','))}};
    if (c.mode == nocred_unsigned)
      entry["REQUIRE_MESSAGE_AUTHENTICATOR"] = false;
    if (c.mode == standard_signed)
      entry["REQUIRE_MESSAGE_AUTHENTICATOR"] = true;
    Server server(entry);
    LogCapture::instance().clear();
    const auto request = access_request(SECRET, "alice", c.password ? "s3cret" : "");
    std::string datagram = radius::encode_request(request, c.signature != absent);
    if (c.signature == invalid)
      datagram[25] ^= 0x01;  // inside the Message-Authenticator, which comes first
    server.receive(datagram);

    const auto sent = server.replies->sent();
    EXPECT_EQ(server.coordinator->calls().size(), c.result == handed_over ? 1u : 0u);
    EXPECT_EQ(!server.source->passwords.empty(), c.source_asked);
    EXPECT_EQ(LogCapture::instance().contains("Dropping invalid packet from 10.0.0.5"),
              c.result == dropped);
    switch (c.result) {
      case dropped:
      case handed_over:  // the coordinator answers
        EXPECT_TRUE(sent.empty());
        break;
      case rejected:
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(static_cast<std::uint8_t>(sent[0].datagram[0]), radius::ACCESS_REJECT);
        EXPECT_TRUE(LogCapture::instance().contains(
            "Received empty User-Password attribute from user alice. Make sure to use PAP "
            "protocol or proxy requests to the RADIUS server. Denying access."));
        EXPECT_EQ(radius::decode(sent[0].datagram, SECRET, test_dictionary())
                      .values("Reply-Message")
                      .at(0)
                      .text(),
                  "Login failed.");
        break;
      case challenged:
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(static_cast<std::uint8_t>(sent[0].datagram[0]), radius::ACCESS_CHALLENGE);
        // The prompt built from the server's method.
        EXPECT_EQ(radius::decode(sent[0].datagram, SECRET, test_dictionary())
                      .values("Reply-Message")
                      .at(0)
                      .text(),
                  "Enter a passcode or type push:");
        break;
    }
  }
}

// A request that carries no password a source could check never reaches
// one, unless the source forwards the whole request to a server that can
// judge what it carries instead (a CHAP-Password, or a State of its own).
TEST(RequestAuthenticationTest, PasswordlessRequestsReachOnlySourcesThatForwardThemWhole) {
  struct Source {
    Outcome outcome;
    bool forwards;
  };
  struct Case {
    const char* what;
    const char* mode;
    std::vector<Source> sources;
    // What the request carries besides User-Name.
    std::optional<std::string> password;  // revealed User-Password; nothing: absent
    bool chap = false;
    bool state = false;
    bool append_mode = false;
    std::vector<std::size_t> asked;
    bool handed_over = false;
  };
  const Source checks{Outcome::accept, false};
  const Source forwards{Outcome::accept, true};
  const Source forwards_unreachable{Outcome::unreachable, true};
  const std::vector<Case> cases = {
      {"CHAP, forwarded whole", "standard", {forwards}, {}, true, false, false, {0}, true},
      {"CHAP, password check", "standard", {checks}, {}, true, false, false, {}, false},
      {"State only, forwarded whole", "standard", {forwards}, {}, false, true, false, {0}, true},
      {"empty User-Password is never forwarded",
       "standard",
       {forwards},
       "",
       false,
       false,
       false,
       {},
       false},
      {"nothing but the method in append mode",
       "standard",
       {checks},
       ",push",
       false,
       false,
       true,
       {},
       false},
      {"CHAP falls back from a forwarding source to a checking one",
       "standard",
       {forwards_unreachable, checks},
       {},
       true,
       false,
       false,
       {0},
       false},
      {"CHAP in mode challenge, which always checks a password",
       "challenge",
       {forwards},
       {},
       true,
       false,
       false,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::instance().clear();
    auto coordinator = std::make_shared<FakeCoordinator>();
    PrimaryAuthenticators chain;
    std::vector<std::shared_ptr<FakeSource>> sources;
    for (const auto& source : c.sources) {
      sources.push_back(std::make_shared<FakeSource>(source.outcome, std::string("a@example.com"),
                                                     source.forwards));
      chain.emplace_back("SOURCE_" + std::to_string(sources.size()), sources.back());
    }
    ServerConfig settings;
    settings.mode =
        std::string_view(c.mode) == "challenge" ? ServerMode::challenge : ServerMode::standard;
    settings.use_append_mode = c.append_mode;
    settings.challenge_prompt = "Enter a passcode:";
    auto handler = handler_for(settings, std::move(chain), coordinator);

    Exchange exchange(request_carrying(
        c.password, c.chap, c.state ? std::optional<std::string>("upstream-state") : std::nullopt));
    run(handler->authenticate(exchange.transporter));

    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (!sources[i]->passwords.empty())
        asked.push_back(i);
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(coordinator->calls().size(), c.handed_over ? 1u : 0u);
    if (!c.handed_over) {
      EXPECT_EQ(exchange.codes(), std::vector<int>{radius::ACCESS_REJECT});
      EXPECT_TRUE(LogCapture::instance().contains("Received empty User-Password attribute"));
    }
  }
}

// Claims every request it is asked about, and counts them.
struct CountingClaims : DuplicateClaims {
  boost::asio::awaitable<bool> claim(std::string, std::uint8_t, radius::Authenticator) override {
    ++claims;
    co_return true;
  }
  int claims = 0;
};

// A request the handler of its mode refuses for what it lacks is refused
// before the shared store is asked: a flood of them writes nothing there.
TEST(RequestAuthenticationTest, OnlyRequestsWithSomethingToCheckAreClaimedInTheSharedStore) {
  struct Case {
    const char* what;
    const char* mode;
    std::optional<std::string> password;  // revealed User-Password; nothing: absent
    bool chap = false;
    std::optional<std::string> state;
    bool claimed = false;
  };
  const std::vector<Case> cases = {
      {"standard, a password", "standard", "s3cret", false, {}, true},
      {"standard, no User-Password", "standard", {}, false, {}, false},
      {"standard, an empty User-Password", "standard", "", false, {}, false},
      {"standard, only the method in append mode", "standard", ",push", false, {}, false},
      {"standard, a CHAP-Password", "standard", {}, true, {}, true},
      {"standard, a State", "standard", {}, false, "upstream-state", true},
      {"challenge, a password", "challenge", "s3cret", false, {}, true},
      {"challenge, nothing", "challenge", {}, false, {}, false},
      {"challenge, a State", "challenge", {}, false, "issued-state", true},
      {"challenge, a CHAP-Password", "challenge", {}, true, {}, false},
      {"nocred, nothing", "nocred", {}, false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto claims = std::make_shared<CountingClaims>();
    Server server(ConfigJson{{"MODE", c.mode}, {"USE_APPEND_MODE", true}}, claims);
    server.receive(radius::encode_request(request_carrying(c.password, c.chap, c.state), true));
    EXPECT_EQ(claims->claims, c.claimed ? 1 : 0);
    if (!c.claimed) {
      ASSERT_EQ(server.replies->sent().size(), 1u);
      EXPECT_EQ(static_cast<std::uint8_t>(server.replies->sent()[0].datagram[0]),
                radius::ACCESS_REJECT);
    }
  }
}

}  // namespace
}  // namespace zolmar
