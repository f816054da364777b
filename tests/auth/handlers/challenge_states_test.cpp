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
  const std::vector<Case> cases = {
      {"the owner uses a State once",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::ISSUED), present(10s, "S1", ALICE, Verdict::FOUND),
        present(11s, "S1", ALICE, Verdict::UNKNOWN)}},
      {"another user name uses it up",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::ISSUED), present(1s, "S1", BOB, Verdict::OTHER_OWNER),
        present(2s, "S1", ALICE, Verdict::UNKNOWN)}},
      {"another client uses it up",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::ISSUED),
        present(1s, "S1", ALICE_ELSEWHERE, Verdict::OTHER_OWNER),
        present(2s, "S1", ALICE, Verdict::UNKNOWN)}},
      {"a State never issued is unknown",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::ISSUED), present(1s, "S2", ALICE, Verdict::UNKNOWN),
        present(2s, "S1", ALICE, Verdict::FOUND)}},
      {"a State lives until its lifetime has passed",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::ISSUED), issue(0ms, "S2", ALICE, Issue::ISSUED),
        present(299999ms, "S1", ALICE, Verdict::FOUND),
        present(300s, "S2", ALICE, Verdict::UNKNOWN)}},
      {"a live value is not issued twice",
       10,
       5,
       {issue(0ms, "S1", ALICE, Issue::ISSUED), issue(1s, "S1", BOB, Issue::TAKEN),
        present(2s, "S1", ALICE, Verdict::FOUND), issue(3s, "S1", BOB, Issue::ISSUED)}},
      {"the per-user limit counts live States of that user name only",
       10,
       2,
       {issue(0ms, "S1", ALICE, Issue::ISSUED), issue(0ms, "S2", ALICE_ELSEWHERE, Issue::ISSUED),
        issue(1s, "S3", ALICE, Issue::USER_LIMIT), issue(1s, "S3", BOB, Issue::ISSUED),
        present(2s, "S1", ALICE, Verdict::FOUND), issue(3s, "S4", ALICE, Issue::ISSUED),
        // one used up by someone else gives its place back too
        present(4s, "S2", BOB, Verdict::OTHER_OWNER), issue(5s, "S5", ALICE, Issue::ISSUED)}},
      {"the server limit counts every live State",
       2,
       5,
       {issue(0ms, "S1", ALICE, Issue::ISSUED), issue(0ms, "S2", BOB, Issue::ISSUED),
        issue(1s, "S3", Owner{"carol", "192.0.2.3"}, Issue::SERVER_LIMIT),
        issue(1s, "S3", ALICE, Issue::SERVER_LIMIT),
        // States that expired leave room without being presented
        issue(300s, "S3", Owner{"carol", "192.0.2.3"}, Issue::ISSUED),
        issue(300s, "S4", ALICE, Issue::ISSUED), issue(300s, "S5", BOB, Issue::SERVER_LIMIT)}},
      {"expired States give the user's places back",
       10,
       1,
       {issue(0ms, "S1", ALICE, Issue::ISSUED), issue(100s, "S2", ALICE, Issue::USER_LIMIT),
        issue(300s, "S2", ALICE, Issue::ISSUED)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChallengeStates states(c.max_states, c.max_per_user);
    const ChallengeStates::TimePoint start{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.issued) {
        EXPECT_EQ(states.issue(step.state, step.owner, "e-" + step.state, start + step.at),
                  *step.issued);
        continue;
      }
      const auto taken = states.consume(step.state, step.owner, start + step.at);
      EXPECT_EQ(taken.verdict, *step.verdict);
      // Only the owner learns what the first exchange found.
      EXPECT_EQ(taken.email,
                taken.verdict == Verdict::FOUND ? UserEmail("e-" + step.state) : std::nullopt);
    }
  }
}

TEST(ChallengeStatesTest, ExpireForgetsOnlyWhatHasLivedItsLifetime) {
  ChallengeStates states(10, 5);
  const ChallengeStates::TimePoint start{};
  states.issue("S1", ALICE, std::nullopt, start);
  states.issue("S2", BOB, std::nullopt, start + 10s);
  states.expire(start + ChallengeStates::LIFETIME);
  EXPECT_EQ(states.size(), 1u);
  states.expire(start + 10s + ChallengeStates::LIFETIME);
  EXPECT_EQ(states.size(), 0u);
  // Absent e-mail stays absent.
  states.issue("S3", ALICE, std::nullopt, start + 400s);
  const auto taken = states.consume("S3", ALICE, start + 401s);
  EXPECT_EQ(taken.verdict, Verdict::FOUND);
  EXPECT_EQ(taken.email, std::nullopt);
}

}  // namespace
}  // namespace zolmar
