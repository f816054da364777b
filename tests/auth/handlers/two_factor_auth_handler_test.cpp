/*
 * Runs the two-factor handler against scripted sources and a fake coordinator, then the handler
 * that asks no source at all. In the fixture tests a request goes through the chain of sources; an
 * accepted user is passed on to the coordinator, and a refusal or failure is answered on the spot.
 * The fixture keeps the fakes it gives to the handler, so a test can read afterwards which sources
 * saw a password, what the coordinator was called with and what was sent. Log lines come from one
 * capture shared by the whole process, so they have to be cleared before they are compared. Tests
 * that loop over cases also have to empty the source list and the coordinator's calls before
 * building the next handler.
 */
#include "auth/handlers/two_factor_auth_handler.hpp"

#include <gtest/gtest.h>

#include "auth/handlers/handler_test_support.hpp"
#include "auth/handlers/nocred_auth_handler.hpp"
#include "support/log_capture.hpp"

namespace zolmar {
namespace {

using namespace testing;
namespace radius = platform::radius;

// Passed to the handler as its name and expected again as the prefix of its log lines, so both
// sides have to use this one constant.
const std::string SERVER = "Server 1 \"standard\" (:1812)";

class StandardModeTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, but the log capture outlives it; lines left by an
  // earlier test would upset the exact counts and lists compared here.
  void SetUp() override { LogCapture::instance().clear(); }

  // Builds a chain with one source per outcome, in the order given. It appends to sources_ without
  // emptying it, so a second call in the same test leaves the earlier sources in front, and
  // sources_[0] is then not part of the new chain.
  std::shared_ptr<TwoFactorAuthHandler> handler(std::vector<Outcome> outcomes,
                                                bool append_mode = false) {
    PrimaryAuthenticators sources;
    // Names are taken by position, so at most three outcomes can be given; a fourth would read
    // past the end of this array.
    const char* names[] = {"LDAP", "LDAP_2", "RADIUS"};
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      sources_.push_back(std::make_shared<FakeSource>(outcomes[i]));
      sources.emplace_back(names[i], sources_.back());
    }
    return std::make_shared<TwoFactorAuthHandler>(std::move(sources), coordinator_, append_mode,
                                                  ",", SERVER, 1000);
  }

  // The chain's warning lines, in order, without the time stamp part.
  std::vector<std::string> chain_lines() const {
    std::vector<std::string> out;
    for (auto& line : LogCapture::instance().lines()) {
      // The loop over parts sits inside the loop over lines, so the result keeps the order of the
      // log. Each match is cut from where the part begins, which drops the time stamp and server
      // name in front of it.
      for (const char* part : {"Cannot connect to: ", "Trying next authentication source: ",
                               "Unexpected error during 1fa."}) {
        if (auto at = line.find(part); at != std::string::npos)
          out.push_back(line.substr(at));
      }
    }
    return out;
  }

  std::shared_ptr<FakeCoordinator> coordinator_ = std::make_shared<FakeCoordinator>();
  // Same order as the chain, so an index here is the position of the source in it.
  std::vector<std::shared_ptr<FakeSource>> sources_;
};

TEST_F(StandardModeTest, ChainFallsBackOnlyOnConnectionFailures) {
  struct Case {
    const char* what;
    std::vector<Outcome> outcomes;
    // Positions in `outcomes`, so {0, 1} means that the second source was asked after the first.
    std::vector<std::size_t> asked;  // sources that saw the password
    bool handed_over;
    std::vector<std::string> lines;
    // Of our Access-Reject; a wrong password and an unknown user read alike.
    std::string reply_message = {};
    // Stays empty for a handed-over user, because this handler then sends no answer to give a
    // reason for.
    std::optional<AnswerReason> reason = {};
  };
  // The leading "LDAP:" belongs to the error text, not to the source's name, so it also appears
  // behind LDAP_2 and RADIUS.
  const std::string timeout = "LDAP: Connection failed due to exceeded timeout.";
  const std::string unavailable = "Service unavailable, try again later.";
  // A "Trying next" line appears only when a source is left: three unreachable ones give three
  // "Cannot connect" lines but two "Trying next" lines. The kind of failure matters at the end of
  // the chain: a timeout there ends as source_unreachable, while a refused connection adds an
  // "Unexpected error" line and ends as internal_error.
  const std::vector<Case> cases = {
      {"first accepts", {Outcome::accept, Outcome::accept}, {0}, true, {}},
      {"refused then accepted",
       {Outcome::refused, Outcome::accept},
       {0, 1},
       true,
       {"Cannot connect to: LDAP. Connection refused (127.0.0.1:3890)",
        "Trying next authentication source: LDAP_2"}},
      {"wrong password stops the chain",
       {Outcome::wrong_password, Outcome::accept},
       {0},
       false,
       {},
       "Login failed.",
       AnswerReason::wrong_password},
      {"unknown user stops the chain",
       {Outcome::unknown_user, Outcome::accept},
       {0},
       false,
       {},
       "Login failed.",
       AnswerReason::unknown_user},
      {"other failure stops the chain",
       {Outcome::broken, Outcome::accept},
       {0},
       false,
       {"Unexpected error during 1fa. runtime_error:service account may not bind"},
       unavailable,
       AnswerReason::internal_error},
      {"single unreachable source",
       {Outcome::unreachable},
       {0},
       false,
       {"Cannot connect to: LDAP. " + timeout},
       unavailable,
       AnswerReason::source_unreachable},
      {"all unreachable",
       {Outcome::unreachable, Outcome::unreachable, Outcome::unreachable},
       {0, 1, 2},
       false,
       {"Cannot connect to: LDAP. " + timeout, "Trying next authentication source: LDAP_2",
        "Cannot connect to: LDAP_2. " + timeout, "Trying next authentication source: RADIUS",
        "Cannot connect to: RADIUS. " + timeout},
       unavailable,
       AnswerReason::source_unreachable},
      {"last source refused is unexpected",
       {Outcome::unreachable, Outcome::refused},
       {0, 1},
       false,
       {"Cannot connect to: LDAP. " + timeout, "Trying next authentication source: LDAP_2",
        "Cannot connect to: LDAP_2. Connection refused (127.0.0.1:3890)",
        "Unexpected error during 1fa. ConnectionRefusedError:Connection refused "
        "(127.0.0.1:3890)"},
       unavailable,
       AnswerReason::internal_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::instance().clear();
    sources_.clear();
    coordinator_->clear_calls();
    auto mode = handler(c.outcomes);
    Exchange exchange("alice", "secret");
    run(mode->authenticate(exchange.transporter));

    // A fake source records the password it is given, so a non-empty record shows that it was
    // asked.
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (!sources_[i]->passwords.empty())
        asked.push_back(i);
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(coordinator_->calls().size(), c.handed_over ? 1u : 0u);
    // The coordinator answers handed-over users; everything else is rejected here.
    EXPECT_EQ(exchange.codes(),
              c.handed_over ? std::vector<int>{} : std::vector<int>{radius::ACCESS_REJECT});
    // A handed-over user has no reply here to read a message from.
    if (!c.handed_over) {
      EXPECT_EQ(exchange.reply_message(), c.reply_message);
    }
    EXPECT_EQ(exchange.transporter->answer_reason(), c.reason);
    EXPECT_EQ(chain_lines(), c.lines);
  }
}

// What the handler makes of each answer of the source: an accepted user goes
// to the coordinator, with the upstream attributes set for our
// Access-Accept; an upstream reply is relayed as it came; a refused password
// gets our own Access-Reject.
TEST_F(StandardModeTest, EachSourceAnswerIsAnsweredAsItSays) {
  struct Case {
    Outcome outcome;
    bool handed_over;
    std::vector<int> codes;
    bool upstream_reply;  // the reply sent carries the upstream Reply-Message
    bool upstream_class;  // our Access-Accept gets the upstream Class
    // Of the answer sent here; the coordinator answers a handed-over user.
    std::optional<AnswerReason> reason;
  };
  const std::vector<Case> cases = {
      {Outcome::accept, true, {}, false, false, std::nullopt},
      {Outcome::upstream_accept, true, {}, false, true, std::nullopt},
      {Outcome::wrong_password,
       false,
       {radius::ACCESS_REJECT},
       false,
       false,
       AnswerReason::wrong_password},
      {Outcome::unknown_user,
       false,
       {radius::ACCESS_REJECT},
       false,
       false,
       AnswerReason::unknown_user},
      {Outcome::upstream_reject,
       false,
       {radius::ACCESS_REJECT},
       true,
       false,
       AnswerReason::forwarded},
      {Outcome::upstream_challenge,
       false,
       {radius::ACCESS_CHALLENGE},
       true,
       false,
       AnswerReason::forwarded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    sources_.clear();
    coordinator_->clear_calls();
    auto mode = handler({c.outcome});
    Exchange exchange("alice", "secret");
    run(mode->authenticate(exchange.transporter));

    // Has to stop the test on a mismatch, since the first call is indexed right after.
    ASSERT_EQ(coordinator_->calls().size(), c.handed_over ? 1u : 0u);
    if (c.handed_over) {
      EXPECT_EQ(coordinator_->calls()[0].email, UserEmail("alice@example.com"));
    }
    ASSERT_EQ(exchange.codes(), c.codes);
    EXPECT_EQ(exchange.transporter->answer_reason(), c.reason);
    if (!c.codes.empty()) {
      const auto messages = exchange.reply().values("Reply-Message");
      // Compared in both directions: a relayed reply must carry the upstream text, and our own
      // reject must not.
      EXPECT_EQ(!messages.empty() && messages[0].text() == UPSTREAM_MESSAGE, c.upstream_reply);
    }
    // Looks at the attributes stored for a later Access-Accept, as nothing has been sent yet;
    // exactly one Class value with the upstream octets counts.
    bool upstream_class = false;
    for (const auto& [name, values] : exchange.transporter->accept_attrs())
      upstream_class |=
          name == "Class" && values.size() == 1 && values[0].octets() == UPSTREAM_CLASS;
    EXPECT_EQ(upstream_class, c.upstream_class);
  }
}

// One handler serves both requests. The first source refuses the connection each time yet sees two
// passwords, so a failed source is not skipped for the next request.
TEST_F(StandardModeTest, EveryRequestStartsAgainWithTheFirstSource) {
  auto mode = handler({Outcome::refused, Outcome::accept});
  Exchange first("alice", "secret"), second("bob", "secret");
  run(mode->authenticate(first.transporter));
  run(mode->authenticate(second.transporter));
  EXPECT_EQ(sources_[0]->passwords.size(), 2u);
  EXPECT_EQ(coordinator_->calls().size(), 2u);
}

// The wait is checked before the chain is started, and a user who must wait gets silence, not a
// reject.
TEST_F(StandardModeTest, UserUnderwayGetsNoAnswerAndNoSourceIsAsked) {
  auto mode = handler({Outcome::accept});
  coordinator_->wait = std::chrono::seconds(42);
  Exchange exchange("alice", "secret");
  run(mode->authenticate(exchange.transporter));
  EXPECT_TRUE(exchange.codes().empty());
  EXPECT_TRUE(sources_[0]->passwords.empty());
  EXPECT_EQ(LogCapture::instance()
                .matching(SERVER + " - Zolmar: User alice is currently undergoing authentication. "
                                   "They need to wait 42 seconds")
                .size(),
            1u);
  // With no wait left the same exchange goes through; one call in total also proves that the first
  // attempt handed nothing over.
  coordinator_->wait = std::chrono::seconds(0);
  run(mode->authenticate(exchange.transporter));
  EXPECT_EQ(coordinator_->calls().size(), 1u);
}

// The split is made at the last separator: "a,b,123456" gives the password "a,b" and the code
// 123456. Without a separator, or with append mode off, the source sees the whole text and no
// method is chosen.
TEST_F(StandardModeTest, AppendModeSplitsTheMethodOffThePassword) {
  struct Case {
    bool append_mode;
    const char* password;
    const char* source_sees;
    std::optional<AuthMethod> method;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {true, "s3cret,push", "s3cret", AuthMethod::push, std::nullopt},
      {true, "a,b,123456", "a,b", AuthMethod::totp, "123456"},
      {true, "s3cret", "s3cret", std::nullopt, std::nullopt},
      {false, "s3cret,push", "s3cret,push", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    sources_.clear();
    coordinator_->clear_calls();
    auto mode = handler({Outcome::accept}, c.append_mode);
    Exchange exchange("alice", c.password);
    run(mode->authenticate(exchange.transporter));
    ASSERT_EQ(sources_[0]->passwords, std::vector<std::string>{c.source_sees});
    ASSERT_EQ(coordinator_->calls().size(), 1u);
    EXPECT_EQ(coordinator_->calls()[0].method, c.method);
    EXPECT_EQ(coordinator_->calls()[0].code, c.code);
    EXPECT_EQ(coordinator_->calls()[0].email, UserEmail("alice@example.com"));
  }
}

// Six digits are taken as a totp code, but seven match no method; the user is still handed over,
// with no method set. The email is empty because no source was there to supply one.
TEST(NoCredModeTest, WholePasswordIsTheMethodAndNoSourceIsAsked) {
  struct Case {
    const char* password;
    std::optional<AuthMethod> method;
    std::optional<std::string> code;
  };
  for (const auto& c : std::vector<Case>{{"", std::nullopt, std::nullopt},
                                         {"push", AuthMethod::push, std::nullopt},
                                         {"email", AuthMethod::email, std::nullopt},
                                         {"123456", AuthMethod::totp, "123456"},
                                         {"1234567", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.password);
    // New for each case, so the calls and disconnects counted below start from zero.
    auto coordinator = std::make_shared<FakeCoordinator>();
    NoCredAuthHandler mode(coordinator, "Server 2");
    Exchange exchange("bob", c.password);
    run(mode.authenticate(exchange.transporter));
    ASSERT_EQ(coordinator->calls().size(), 1u);
    EXPECT_EQ(coordinator->calls()[0].username, "bob");
    EXPECT_EQ(coordinator->calls()[0].email, UserEmail(""));
    EXPECT_EQ(coordinator->calls()[0].method, c.method);
    EXPECT_EQ(coordinator->calls()[0].code, c.code);
    mode.on_protocol_stop();
    // The second stop is passed on like the first, so the coordinator counts two disconnects.
    mode.on_protocol_stop();
    EXPECT_EQ(coordinator->disconnects(), 2);
  }
}

}  // namespace
}  // namespace zolmar
