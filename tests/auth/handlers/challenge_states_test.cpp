/*
 * Tests the in-memory bookkeeping of challenge States without a handler or a network: who may use
 * a State, how long it lives and what happens at the two limits. A table of scenarios is replayed
 * step by step against a fresh ChallengeStates, with the time passed in at each call, so five
 * minutes go by without waiting. A separate test covers expire(), which removes old States without
 * anyone presenting them.
 */
#include "auth/handlers/challenge_states.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zolmar {
namespace {

using namespace std::chrono_literals;
using Issue = ChallengeStates::Issue;
using Verdict = ChallengeStates::Verdict;
using Owner = ChallengeStates::Owner;

// ALICE and BOB differ in name but share an address; ALICE_ELSEWHERE keeps the name and changes
// the address. Ownership takes both parts, while the per-user limit goes by the name alone.
const Owner ALICE{"alice", "192.0.2.1"};
const Owner BOB{"bob", "192.0.2.1"};
const Owner ALICE_ELSEWHERE{"alice", "192.0.2.2"};

// One operation at a moment: issuing a State to `owner`, or `owner`
// presenting it.
struct Step {
  std::chrono::milliseconds at;
  std::string state;
  Owner owner;
  std::optional<Issue> issued;     // an issue, with this outcome
  std::optional<Verdict> verdict;  // a consume, with this verdict
};

// This and present() fill exactly one of the two optionals, and the loop in the test decides by
// `issued` which operation to run.
Step issue(std::chrono::milliseconds at, std::string state, Owner owner, Issue expect) {
  return {at, std::move(state), std::move(owner), expect, std::nullopt};
}
Step present(std::chrono::milliseconds at, std::string state, Owner owner, Verdict expect) {
  return {at, std::move(state), std::move(owner), std::nullopt, expect};
}

TEST(ChallengeStatesTest, Scenarios) {
  struct Case {
    const char* name;
    std::size_t max_states;
    std::size_t max_per_user;
    std::vector<Step> steps;
  };
  // The steps' times are offsets from the start of a scenario. The lifetime is 300 s: a State
  // issued at 0 is found at 299999 ms and unknown at 300 s. In the scenario with a per-user limit
  // of 2, S1 and S2 fill alice's places, so S3 pushes out S1. S2 is then used and S3 is burned by
  // bob, which leaves room for S5 and S6 without dropping, until S7 pushes out S5.
  const std::vector<Case> cases = {
      {"the owner uses a State once",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::issued), present(10s, "S1", ALICE, Verdict::found),
        present(11s, "S1", ALICE, Verdict::unknown)}},
      {"another user name uses it up",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::issued), present(1s, "S1", BOB, Verdict::other_owner),
        present(2s, "S1", ALICE, Verdict::unknown)}},
      {"another client uses it up",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::issued),
        present(1s, "S1", ALICE_ELSEWHERE, Verdict::other_owner),
        present(2s, "S1", ALICE, Verdict::unknown)}},
      {"a State never issued is unknown",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::issued), present(1s, "S2", ALICE, Verdict::unknown),
        present(2s, "S1", ALICE, Verdict::found)}},
      {"a State lives until its lifetime has passed",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::issued), issue(0ms, "S2", ALICE, Issue::issued),
        present(299999ms, "S1", ALICE, Verdict::found),
        present(300s, "S2", ALICE, Verdict::unknown)}},
      {"a live value is not issued twice",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::issued), issue(1s, "S1", BOB, Issue::taken),
        present(2s, "S1", ALICE, Verdict::found), issue(3s, "S1", BOB, Issue::issued)}},
      {"at the per-user limit the user's oldest live State makes room",
       10,
       2,
       {issue(0ms, "S1", ALICE, Issue::issued), issue(0ms, "S2", ALICE_ELSEWHERE, Issue::issued),
        issue(1s, "S3", ALICE, Issue::issued_dropping_oldest), issue(1s, "S4", BOB, Issue::issued),
        present(2s, "S1", ALICE, Verdict::unknown),
        present(2s, "S2", ALICE_ELSEWHERE, Verdict::found),
        // a State used (or used up by someone else) leaves the user's list
        issue(3s, "S5", ALICE, Issue::issued), present(4s, "S3", BOB, Verdict::other_owner),
        issue(5s, "S6", ALICE, Issue::issued),
        issue(6s, "S7", ALICE, Issue::issued_dropping_oldest),
        present(7s, "S5", ALICE, Verdict::unknown), present(7s, "S6", ALICE, Verdict::found),
        present(7s, "S7", ALICE, Verdict::found), present(7s, "S4", BOB, Verdict::found)}},
      {"one State per user: each new one replaces the last",
       10,
       1,
       {issue(0ms, "S1", ALICE, Issue::issued),
        issue(1s, "S2", ALICE, Issue::issued_dropping_oldest),
        issue(2s, "S3", ALICE, Issue::issued_dropping_oldest),
        present(3s, "S2", ALICE, Verdict::unknown), present(3s, "S3", ALICE, Verdict::found),
        issue(4s, "S4", ALICE, Issue::issued)}},
      {"the server limit counts every live State",
       2,
       5,
       {issue(0ms, "S1", ALICE, Issue::issued), issue(0ms, "S2", BOB, Issue::issued),
        issue(1s, "S3", Owner{"carol", "192.0.2.3"}, Issue::server_limit),
        issue(1s, "S3", ALICE, Issue::server_limit),
        // States that expired leave room without being presented
        issue(300s, "S3", Owner{"carol", "192.0.2.3"}, Issue::issued),
        issue(300s, "S4", ALICE, Issue::issued), issue(300s, "S5", BOB, Issue::server_limit)}},
      {"a full server refuses even a user at the per-user limit",
       2,
       1,
       {issue(0ms, "S1", ALICE, Issue::issued), issue(0ms, "S2", BOB, Issue::issued),
        issue(1s, "S3", ALICE, Issue::server_limit), present(2s, "S1", ALICE, Verdict::found)}},
      {"expired States give the user's places back",
       10,
       1,
       {issue(0ms, "S1", ALICE, Issue::issued), issue(300s, "S2", ALICE, Issue::issued)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store per scenario, because State names such as S1 are reused from one to the next.
    ChallengeStates states(c.max_states, c.max_per_user);
    const ChallengeStates::TimePoint start{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.issued) {
        // The e-mail is derived from the State's name, so "S1" carries "e-S1", and a consume that
        // returned another State's data would be noticed.
        EXPECT_EQ(states.issue(step.state, step.owner, "e-" + step.state, start + step.at),
                  *step.issued);
        continue;
      }
      // Consuming removes the State whether or not the owner matches, which is why a scenario's
      // later steps depend on its earlier ones. In the full-server scenario S1 is still found at
      // the end, as the refused S3 dropped nothing.
      const auto taken = states.consume(step.state, step.owner, start + step.at);
      EXPECT_EQ(taken.verdict, *step.verdict);
      // Only the owner learns what the first exchange found.
      EXPECT_EQ(taken.email,
                taken.verdict == Verdict::found ? UserEmail("e-" + step.state) : std::nullopt);
    }
  }
}

TEST(ChallengeStatesTest, ExpireForgetsOnlyWhatHasLivedItsLifetime) {
  ChallengeStates states(10, 5);
  const ChallengeStates::TimePoint start{};
  // With a lifetime of 300 s, S1 ends at 300 s and S2 at 310 s. The first expire() finds S2 at an
  // age of 290 s and leaves it, the second one empties the store.
  states.issue("S1", ALICE, std::nullopt, start);
  states.issue("S2", BOB, std::nullopt, start + 10s);
  states.expire(start + ChallengeStates::LIFETIME);
  EXPECT_EQ(states.size(), 1u);
  states.expire(start + 10s + ChallengeStates::LIFETIME);
  EXPECT_EQ(states.size(), 0u);
  // Absent e-mail stays absent.
  states.issue("S3", ALICE, std::nullopt, start + 400s);
  const auto taken = states.consume("S3", ALICE, start + 401s);
  EXPECT_EQ(taken.verdict, Verdict::found);
  EXPECT_EQ(taken.email, std::nullopt);
}

}  // namespace
}  // namespace zolmar
