#pragma once

#include <functional>

#include "auth/handlers/challenge_state_store.hpp"

namespace zolmar {

// The States of one server in this process (ChallengeStates on the loop
// thread). Never fails.
class MemoryChallengeStateStore : public ChallengeStateStore {
 public:
  using Clock = std::function<ChallengeStates::TimePoint()>;

  MemoryChallengeStateStore(std::size_t max_states, std::size_t max_states_per_user, Clock clock);

  boost::asio::awaitable<ChallengeStates::Issue> issue(std::string state,
                                                       ChallengeStates::Owner owner,
                                                       UserEmail email) override;
  boost::asio::awaitable<ChallengeStates::Taken> consume(std::string state,
                                                         ChallengeStates::Owner presenter) override;

  std::size_t max_states() const override { return states_.max_states(); }
  std::size_t max_states_per_user() const override { return states_.max_states_per_user(); }
  std::size_t size() const { return states_.size(); }
  // The States not yet expired (expired ones leave the table only when it
  // is next used).
  std::size_t live_states();

 private:
  Clock clock_;
  ChallengeStates states_;
};

}  // namespace zolmar
