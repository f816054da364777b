/*
 * Drives ChallengeAuthHandler through RADIUS exchanges in which a password is answered with a
 * challenge and the State from that challenge comes back with a second-factor answer. The fixture
 * supplies a scripted password source, a recording coordinator and a clock the tests move by hand.
 * Most checks read three things after an exchange: the reply, the calls the coordinator received
 * and the captured log. The last test replaces the State store with one that throws, to see that
 * neither exchange lets the user through.
 */
#include "auth/handlers/challenge_auth_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "auth/handlers/handler_test_support.hpp"
#include "common/state_store_error.hpp"
#include "support/log_capture.hpp"

namespace zolmar {
namespace {

using namespace testing;
namespace radius = platform::radius;

// Handlers built here call back into the fixture for the time and share its coordinator, so they
// must not be used after the fixture is gone. The coordinator outlives a single handler: tests
// that loop over cases clear its calls before counting again.
class ChallengeModeTest : public ::testing::Test {
 protected:
  // The log capture is one shared instance, so lines left by an earlier test would satisfy or
  // spoil the contains() checks.
  void SetUp() override { LogCapture::instance().clear(); }

  // Builds a handler from the current limits_, so a test that wants other limits sets them before
  // this call. It also replaces source_, which means that source_->passwords belongs to the
  // handler built last.
  std::shared_ptr<ChallengeAuthHandler> handler(Outcome outcome,
                                                UserEmail email = std::string("a@example.com")) {
    source_ = std::make_shared<FakeSource>(outcome, std::move(email));
    // The clock reads now_ at each call, so moving now_ forward ages the States of a handler that
    // already exists.
    return std::make_shared<ChallengeAuthHandler>(PrimaryAuthenticators{{"LDAP", source_}},
                                                  coordinator_, "Server 3", PROMPT, limits_,
                                                  [this] { return now_; });
  }

  // Runs a first exchange and gives the State it was challenged with.
  std::string challenge(ChallengeAuthHandler& mode, const std::string& password = "s3cret,push",
                        const std::string& username = "alice") {
    // No State is passed, which makes this a first exchange. The expectations inside the helper
    // also check its callers' set-up: a request that is not challenged fails here before its State
    // is read.
    Exchange first(username, password);
    run(mode.authenticate(first.transporter));
    EXPECT_EQ(first.codes(), std::vector<int>{radius::ACCESS_CHALLENGE});
    auto reply = first.reply();
    // Clients show the prompt, and some refuse a challenge without one.
    EXPECT_EQ(first.reply_message(), PROMPT);
    EXPECT_EQ(reply.values("Prompt").at(0).number(), 1u);
    return reply.values("State").at(0).octets();
  }

  static constexpr const char* PROMPT = "Enter a passcode or type push:";

  std::shared_ptr<FakeCoordinator> coordinator_ = std::make_shared<FakeCoordinator>();
  HandlerLimits limits_ = HandlerLimits::of(ServerConfig{});
  ChallengeStates::TimePoint now_{};
  std::shared_ptr<FakeSource> source_;
};

// Follows one login from password to coordinator and then sends the same State again. The source
// has no e-mail for the user, to show that the absence is carried across the two exchanges.
TEST_F(ChallengeModeTest, TwoExchangesHandTheUserOverOnce) {
  auto mode = handler(Outcome::accept, std::nullopt);
  const auto state = challenge(*mode);
  // The whole password is verified in the first exchange, append mode or not.
  EXPECT_EQ(source_->passwords, std::vector<std::string>{"s3cret,push"});
  EXPECT_EQ(state.size(), 20u);
  // The State must be printable: letters, digits, '+' and '/'. Taking the character as unsigned
  // char matters, because std::isalnum is undefined for negative values.
  EXPECT_TRUE(std::all_of(state.begin(), state.end(), [](unsigned char ch) {
    return std::isalnum(ch) || ch == '+' || ch == '/';
  })) << state;
  EXPECT_TRUE(LogCapture::instance().contains("Sending challenge response back to user: alice"));

  Exchange second("alice", "push", state);
  run(mode->authenticate(second.transporter));
  EXPECT_TRUE(second.codes().empty());  // the coordinator answers
  ASSERT_EQ(coordinator_->calls().size(), 1u);
  EXPECT_EQ(coordinator_->calls()[0].method, AuthMethod::push);
  EXPECT_EQ(coordinator_->calls()[0].email, std::nullopt);  // absent stays absent

  // The State was consumed by the second exchange, so the replay is rejected with invalid_state
  // and the coordinator's call count stays at one.
  Exchange replay("alice", "push", state);
  run(mode->authenticate(replay.transporter));
  EXPECT_EQ(replay.codes(), std::vector<int>{radius::ACCESS_REJECT});
  EXPECT_EQ(replay.reply_message(), "Login failed.");
  EXPECT_EQ(replay.transporter->answer_reason(), AnswerReason::invalid_state);
  EXPECT_TRUE(LogCapture::instance().contains(
      "Incorrect challenge state. User: alice has been denied access."));
  EXPECT_EQ(coordinator_->calls().size(), 1u);
}

TEST_F(ChallengeModeTest, StatesExpireAfterTheirLifetime) {
  auto mode = handler(Outcome::accept);
  const auto state = challenge(*mode);
  // Moves the clock by exactly the lifetime, which tests the boundary: a State of that age is
  // already dead.
  now_ += ChallengeAuthHandler::STATE_LIFETIME;
  Exchange late("alice", "123456", state);
  run(mode->authenticate(late.transporter));
  EXPECT_EQ(late.codes(), std::vector<int>{radius::ACCESS_REJECT});
  EXPECT_TRUE(coordinator_->calls().empty());
}

// In the second exchange the typed text is read as a method or a code. "123456" becomes totp with
// that code, "email" a method without one. Text that is neither, such as "my password", still
// reaches the coordinator, with method and code both absent.
TEST_F(ChallengeModeTest, SecondExchangeReadsTheWholePasswordAsMethod) {
  struct Case {
    const char* typed;
    std::optional<AuthMethod> method;
    std::optional<std::string> code;
  };
  auto mode = handler(Outcome::accept);
  for (const auto& c : std::vector<Case>{{"123456", AuthMethod::totp, "123456"},
                                         {"email", AuthMethod::email, std::nullopt},
                                         {"my password", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.typed);
    // Clearing the calls lets calls()[0] be this case's hand-over, and a new challenge is needed
    // per case because a State works once.
    coordinator_->clear_calls();
    Exchange second("alice", c.typed, challenge(*mode));
    run(mode->authenticate(second.transporter));
    ASSERT_EQ(coordinator_->calls().size(), 1u);
    EXPECT_EQ(coordinator_->calls()[0].method, c.method);
    EXPECT_EQ(coordinator_->calls()[0].code, c.code);
  }
}

// A State attribute that is present but empty counts as no State, so the password is verified and
// a challenge is sent. The same user then logs in again without answering it: both States stay
// live, and the source has been asked twice.
TEST_F(ChallengeModeTest, EmptyStateIsAFirstExchangeAndRetransmissionsGetNewStates) {
  auto mode = handler(Outcome::accept);
  Exchange empty_state("alice", "s3cret", std::string());
  run(mode->authenticate(empty_state.transporter));
  EXPECT_EQ(empty_state.codes(), std::vector<int>{radius::ACCESS_CHALLENGE});
  const auto again = challenge(*mode);
  EXPECT_NE(empty_state.reply().values("State").at(0).octets(), again);
  EXPECT_EQ(mode->live_states(), 2u);
  EXPECT_EQ(source_->passwords.size(), 2u);
}

// Goes through the ways a password check can fail. Wrong credentials get "Login failed.", while
// failures of the source itself get the text about an unavailable service, and no State is left
// behind in either group.
TEST_F(ChallengeModeTest, FailedFirstExchangesAreRejected) {
  struct Case {
    Outcome outcome;
    const char* line;  // unexpected-error line, "" for none
    const char* reply_message;
    AnswerReason reason;
  };
  constexpr const char* UNAVAILABLE = "Service unavailable, try again later.";
  for (const auto& c : std::vector<Case>{
           {Outcome::wrong_password, "", "Login failed.", AnswerReason::wrong_password},
           {Outcome::unknown_user, "", "Login failed.", AnswerReason::unknown_user},
           {Outcome::unreachable, "", UNAVAILABLE, AnswerReason::source_unreachable},
           {Outcome::broken,
            "Unexpected error during 1fa. runtime_error: service account may "
            "not bind",
            UNAVAILABLE, AnswerReason::internal_error},
           {Outcome::refused,
            "Unexpected error during 1fa. ConnectionRefusedError: Connection "
            "refused (127.0.0.1:3890)",
            UNAVAILABLE, AnswerReason::internal_error}}) {
    LogCapture::instance().clear();
    auto mode = handler(c.outcome);
    Exchange first("alice", "s3cret");
    run(mode->authenticate(first.transporter));
    EXPECT_EQ(first.codes(), std::vector<int>{radius::ACCESS_REJECT});
    EXPECT_EQ(first.reply_message(), c.reply_message);
    EXPECT_EQ(first.transporter->answer_reason(), c.reason);
    EXPECT_EQ(mode->live_states(), 0u);
    // An empty `line` means the generic error line must be absent. An unreachable source is an
    // expected failure and belongs to that group, although its user sees the same reply as for an
    // internal error.
    EXPECT_EQ(LogCapture::instance().contains("Unexpected error during 1fa."), *c.line != '\0');
    if (*c.line) {
      EXPECT_TRUE(LogCapture::instance().contains(c.line));
    }
  }
}

// A State is bound to the user name and the client address it was issued for. Each row changes at
// most one of the two, so a handler that compared just one of them would fail a row.
TEST_F(ChallengeModeTest, AStateServesOnlyTheUserAndClientThatEarnedIt) {
  struct Case {
    const char* what;
    const char* username;
    const char* client;
    bool handed_over;
  };
  const Case cases[] = {
      {"same user, same client", "alice", "10.0.0.5", true},
      {"other user", "bob", "10.0.0.5", false},
      {"other client", "alice", "10.0.0.6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::instance().clear();
    coordinator_->clear_calls();
    auto mode = handler(Outcome::accept);
    const auto state = challenge(*mode);

    Exchange second(c.username, "push", state, c.client);
    run(mode->authenticate(second.transporter));
    EXPECT_EQ(coordinator_->calls().size(), c.handed_over ? 1u : 0u);
    EXPECT_EQ(second.codes(),
              c.handed_over ? std::vector<int>{} : std::vector<int>{radius::ACCESS_REJECT});
    EXPECT_EQ(LogCapture::instance().contains("Incorrect challenge state. User: " +
                                              std::string(c.username) + " has been denied access."),
              !c.handed_over);
    // Used up either way: not even its owner gets a second go.
    EXPECT_EQ(mode->live_states(), 0u);
    // Alice tries the State again from the right address. In the first row this is a replay, in
    // the others the mismatch has already burned the State, so the number of hand-overs does not
    // move.
    Exchange owner("alice", "push", state);
    run(mode->authenticate(owner.transporter));
    EXPECT_EQ(owner.codes(), std::vector<int>{radius::ACCESS_REJECT});
    EXPECT_EQ(coordinator_->calls().size(), c.handed_over ? 1u : 0u);
  }
}

// A new challenge at the user's cap pushes out the user's oldest State: the
// newest is the one the user is looking at. The server's cap refuses.
TEST_F(ChallengeModeTest, AtTheUserCapTheOldestStateGoesAtTheServerCapTheRequest) {
  // Set before handler() is called, since the handler receives its limits when it is built. With 3
  // places in total and 2 per user, one more user can be challenged once alice has filled her
  // share.
  limits_.max_challenge_states = 3;
  limits_.max_challenge_states_per_user = 2;
  auto mode = handler(Outcome::accept);
  // The first two challenges fill alice's share of 2. The third drops `oldest`, so 2 States are
  // live instead of 3, and bob's challenge below then takes the last of the 3 places.
  const auto oldest = challenge(*mode, "s3cret", "alice");
  const auto middle = challenge(*mode, "s3cret", "alice");
  LogCapture::instance().clear();
  const auto newest = challenge(*mode, "s3cret", "alice");
  EXPECT_EQ(LogCapture::instance()
                .matching("INFO - Server 3 - Limit MAX_CHALLENGE_STATES_PER_USER of 2 reached "
                          "for user alice: their oldest challenge State was dropped.")
                .size(),
            1u);
  EXPECT_EQ(mode->live_states(), 2u);

  // The server holds bob's and alice's two: carol is refused.
  challenge(*mode, "s3cret", "bob");
  LogCapture::instance().clear();
  // Carol's password would be accepted, but there is no place for her State. She gets
  // limit_reached, and nobody else's State is dropped to make room.
  Exchange carol("carol", "s3cret");
  run(mode->authenticate(carol.transporter));
  EXPECT_EQ(carol.codes(), std::vector<int>{radius::ACCESS_REJECT});
  EXPECT_EQ(carol.reply_message(), "Too many attempts, try again later.");
  EXPECT_EQ(carol.transporter->answer_reason(), AnswerReason::limit_reached);
  EXPECT_EQ(LogCapture::instance()
                .matching("WARNING - Server 3 - Limit MAX_CHALLENGE_STATES of 3 reached. Access "
                          "denied for user: carol.")
                .size(),
            1u);

  struct Case {
    const char* which;
    std::string state;
    bool handed_over;
  };
  // The State that was pushed out is presented first and must fail; the other two show that
  // dropping it left alice's newer States usable.
  for (const auto& c : {Case{"the dropped one", oldest, false}, Case{"the middle", middle, true},
                        Case{"the newest", newest, true}}) {
    SCOPED_TRACE(c.which);
    coordinator_->clear_calls();
    Exchange second("alice", "push", c.state);
    run(mode->authenticate(second.transporter));
    EXPECT_EQ(coordinator_->calls().size(), c.handed_over ? 1u : 0u);
  }

  // Places come back as States expire.
  now_ += ChallengeAuthHandler::STATE_LIFETIME;
  // The check sits inside challenge(): it expects an Access-Challenge for carol, who was refused
  // above.
  challenge(*mode, "s3cret", "carol");
}

}  // namespace
}  // namespace zolmar

namespace zolmar {
namespace {

using namespace testing;
namespace radius = platform::radius;

// A shared store that cannot be reached.
class UnreachableStore : public ChallengeStateStore {
 public:
  boost::asio::awaitable<ChallengeStates::Issue> issue(std::string, ChallengeStates::Owner,
                                                       UserEmail) override {
    // Counts the attempt before failing, so the test can tell one try from a retry.
    ++calls;
    throw StateStoreUnavailable("redis 127.0.0.1:6379", "connection refused");
    // Never reached, but its presence makes the function a coroutine: the exception then surfaces
    // when the result is awaited, not at the call. The same holds for consume().
    co_return ChallengeStates::Issue::issued;
  }
  boost::asio::awaitable<ChallengeStates::Taken> consume(std::string,
                                                         ChallengeStates::Owner) override {
    ++calls;
    throw StateStoreUnavailable("redis 127.0.0.1:6379", "connection refused");
    co_return ChallengeStates::Taken{ChallengeStates::Verdict::found, std::nullopt};
  }
  std::size_t max_states() const override { return 1; }
  std::size_t max_states_per_user() const override { return 1; }
  int calls = 0;
};

// The two cases reach different store operations: without a State the accepted password leads to
// issue(), with one the handler goes to consume(). Both must end in a rejection with
// store_unavailable, after a single store call and without a hand-over.
TEST(ChallengeModeWithSharedStore, AStoreThatFailsRejectsBothExchangesWithItsLine) {
  struct Case {
    const char* name;
    std::optional<std::string> state;  // none: the first exchange
  };
  for (const Case& c : {Case{"first exchange", std::nullopt},
                        Case{"second exchange", std::string("AAAAAAAAAAAAAAAAAAAA")}}) {
    LogCapture::instance().clear();
    auto coordinator = std::make_shared<FakeCoordinator>();
    auto source = std::make_shared<FakeSource>(Outcome::accept, std::string("a@example.com"));
    auto store = std::make_shared<UnreachableStore>();
    // The store is passed in as the last argument, and the real clock will do because nothing here
    // depends on time passing. The handler can live on the stack, since run() returns after its
    // coroutine has ended.
    ChallengeAuthHandler mode(PrimaryAuthenticators{{"LDAP", source}}, coordinator, "Server 3",
                              "Enter a passcode:", HandlerLimits::of(ServerConfig{}),
                              std::chrono::steady_clock::now, store);
    Exchange exchange("alice", c.state ? "push" : "s3cret", c.state);
    run(mode.authenticate(exchange.transporter));
    EXPECT_EQ(exchange.codes(), std::vector<int>{radius::ACCESS_REJECT}) << c.name;
    EXPECT_EQ(exchange.reply_message(), "Service unavailable, try again later.") << c.name;
    EXPECT_EQ(exchange.transporter->answer_reason(), AnswerReason::store_unavailable) << c.name;
    EXPECT_EQ(store->calls, 1) << c.name;
    EXPECT_TRUE(coordinator->calls().empty()) << c.name;
    EXPECT_TRUE(LogCapture::instance().contains(
        "State store unavailable (redis 127.0.0.1:6379): connection refused. Access denied for "
        "user: alice."))
        << c.name;
  }
}

}  // namespace
}  // namespace zolmar
