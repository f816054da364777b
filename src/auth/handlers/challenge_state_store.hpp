#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

#include "auth/handlers/challenge_states.hpp"

namespace zolmar {

// Where a challenge server keeps its States: in this process, or in a store
// shared by several proxies. Either way a State is bound to its owner, lives
// ChallengeStates::LIFETIME at most, and is used once.
class ChallengeStateStore {
 public:
  virtual ~ChallengeStateStore() = default;

  // See ChallengeStates::issue. Throws StateStoreUnavailable.
  virtual boost::asio::awaitable<ChallengeStates::Issue> issue(std::string state,
                                                               ChallengeStates::Owner owner,
                                                               UserEmail email) = 0;
  // See ChallengeStates::consume. Throws StateStoreUnavailable.
  virtual boost::asio::awaitable<ChallengeStates::Taken> consume(
      std::string state, ChallengeStates::Owner presenter) = 0;

  virtual std::size_t max_states() const = 0;
  virtual std::size_t max_states_per_user() const = 0;
};

}  // namespace zolmar
