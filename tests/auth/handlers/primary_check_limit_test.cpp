/*
 * Checks that the number of password checks in progress is capped and that a place is given back
 * when its check ends. Requests are started one after another on an io_context that the test
 * polls, so that some are stuck in a held source or a held coordinator while the next arrives. The
 * tests then release the held work, run the loop dry and look at the replies, the coordinator's
 * calls and the count of places in use.
 */
#include "auth/handlers/primary_check_limit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/handlers/challenge_auth_handler.hpp"
#include "auth/handlers/handler_test_support.hpp"
#include "auth/handlers/two_factor_auth_handler.hpp"
#include "support/log_capture.hpp"

namespace zolmar {
namespace {

using namespace testing;
namespace radius = platform::radius;

// Each request being checked holds a directory connection or an upstream
// socket: beyond the limit, requests are rejected before any source is
// asked, and a place comes back whatever the check's outcome.
TEST(PrimaryCheckLimitTest, RequestsBeyondTheLimitAreRejectedWithoutAskingASource) {
  struct Case {
    bool challenge_mode;
    Outcome outcome;  // of the checks that got a place
  };
  // Both handler types are tried with a success and with a failure: a refusal returned as a value
  // for one, a thrown connection error for the other. A place that came back on the success path
  // alone would fail two rows.
  const Case cases[] = {{false, Outcome::accept},
                        {false, Outcome::wrong_password},
                        {true, Outcome::accept},
                        {true, Outcome::unreachable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.challenge_mode ? "challenge" : "standard") + ", outcome " +
                 std::to_string(int(c.outcome)));
    LogCapture::instance().clear();
    auto coordinator = std::make_shared<FakeCoordinator>();
    auto source = std::make_shared<FakeSource>(c.outcome);
    // Keeps the checks suspended inside the source, so their places stay taken while more requests
    // come in.
    source->hold = true;
    PrimaryAuthenticators chain{{"LDAP", source}};
    HandlerLimits limits = HandlerLimits::of(ServerConfig{});
    // The challenge handler reads the cap from its limits, the standard one takes the number
    // itself.
    limits.max_primary_checks = 2;
    std::shared_ptr<AbstractAuthHandler> handler;
    if (c.challenge_mode) {
      handler = std::make_shared<ChallengeAuthHandler>(chain, coordinator, "Server 1",
                                                       "Enter a passcode:", limits);
    } else {
      handler = std::make_shared<TwoFactorAuthHandler>(chain, coordinator, false, ",", "Server 1",
                                                       limits.max_primary_checks);
    }

    boost::asio::io_context io;
    auto start = [&](Exchange& exchange) {
      // The completion handler rethrows, so an exception that escapes authenticate() comes out of
      // poll() or run() and fails the test instead of vanishing.
      boost::asio::co_spawn(io, handler->authenticate(exchange.transporter),
                            [](std::exception_ptr error) {
                              if (error)
                                std::rethrow_exception(error);
                            });
      // poll() runs what is ready and returns without waiting for held checks. An io_context that
      // has run out of work stays stopped until restart(), hence the call before each poll.
      io.restart();
      io.poll();
    };
    Exchange alice("alice", "s3cret"), bob("bob", "s3cret"), carol("carol", "s3cret");
    // Order matters: alice and bob take the 2 places, and carol finds none. The source has then
    // seen 2 passwords, and carol already has her rejection while alice is still waiting.
    start(alice);
    start(bob);
    start(carol);
    EXPECT_EQ(source->passwords.size(), 2u);
    EXPECT_EQ(handler->primary_checks().in_use(), 2u);
    EXPECT_EQ(carol.codes(), std::vector<int>{radius::ACCESS_REJECT});
    EXPECT_EQ(carol.reply_message(), "Too many attempts, try again later.");
    EXPECT_EQ(LogCapture::instance()
                  .matching("WARNING - Server 1 - Limit MAX_PRIMARY_CHECKS of 2 reached. Access "
                            "denied for user: carol.")
                  .size(),
              1u);
    EXPECT_TRUE(alice.codes().empty());

    // Lets both held checks finish; run() returns once no work is left, so the count of places can
    // be expected to be 0.
    source->release();
    io.restart();
    io.run();
    EXPECT_EQ(handler->primary_checks().in_use(), 0u);
    // Failed checks are rejected in both modes. An accepted one is challenged in challenge mode;
    // in standard mode -1 stands for no reply, because the hand-over sends none here.
    const int first_answer = c.outcome != Outcome::accept ? radius::ACCESS_REJECT
                             : c.challenge_mode           ? radius::ACCESS_CHALLENGE
                                                          : -1;  // the coordinator answers
    EXPECT_EQ(alice.codes(),
              first_answer < 0 ? std::vector<int>{} : std::vector<int>{first_answer});
    // The two calls are alice's and bob's; carol was turned away before a hand-over.
    EXPECT_EQ(coordinator->calls().size(),
              !c.challenge_mode && c.outcome == Outcome::accept ? 2u : 0u);

    // The places are free again.
    source->hold = false;
    // Dave's password is the third the source sees, which shows that he got a place and that
    // carol's never arrived there.
    Exchange dave("dave", "s3cret");
    start(dave);
    EXPECT_EQ(source->passwords.size(), 3u);
  }
}

// In mode standard the place is held until the coordinator has taken the
// user: hand-overs still waiting for the events connection count against
// the limit.
TEST(PrimaryCheckLimitTest, StandardModeHoldsThePlaceUntilTheCoordinatorHasTheUser) {
  LogCapture::instance().clear();
  auto coordinator = std::make_shared<FakeCoordinator>();
  // Here the source answers at once and the coordinator is what waits, so a place still in use
  // belongs to the hand-over and not to the password check.
  coordinator->hold = true;
  auto source = std::make_shared<FakeSource>(Outcome::accept);
  auto handler = std::make_shared<TwoFactorAuthHandler>(PrimaryAuthenticators{{"LDAP", source}},
                                                        coordinator, false, ",", "Server 1", 1);
  boost::asio::io_context io;
  Exchange alice("alice", "s3cret"), bob("bob", "s3cret");
  // Alice goes first and takes the single place. Bob arrives while her hand-over is pending and is
  // rejected, so the source has one password on record and the coordinator one call.
  for (auto* exchange : {&alice, &bob}) {
    boost::asio::co_spawn(io, handler->authenticate(exchange->transporter),
                          [](std::exception_ptr error) {
                            if (error)
                              std::rethrow_exception(error);
                          });
    io.restart();
    io.poll();
  }
  EXPECT_EQ(coordinator->calls().size(), 1u);
  EXPECT_EQ(handler->primary_checks().in_use(), 1u);
  EXPECT_EQ(source->passwords, std::vector<std::string>{"s3cret"});
  EXPECT_EQ(bob.codes(), std::vector<int>{radius::ACCESS_REJECT});
  EXPECT_EQ(LogCapture::instance().matching("Limit MAX_PRIMARY_CHECKS of 1 reached").size(), 1u);

  // Once the coordinator has taken alice, her place is free. She still has no reply, since
  // answering her is now up to the coordinator.
  coordinator->release();
  io.restart();
  io.run();
  EXPECT_EQ(handler->primary_checks().in_use(), 0u);
  EXPECT_TRUE(alice.codes().empty());
}

}  // namespace
}  // namespace zolmar
