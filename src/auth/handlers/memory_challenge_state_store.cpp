/*
 * Adapts the in-process State table to the awaitable store interface, supplying the current time
 * from its clock. Neither coroutine suspends midway, so each table operation completes in one go
 * on the loop thread.
 */
#include "auth/handlers/memory_challenge_state_store.hpp"

#include <utility>

namespace zolmar {

MemoryChallengeStateStore::MemoryChallengeStateStore(std::size_t max_states,
                                                     std::size_t max_states_per_user, Clock clock)
    : clock_(std::move(clock)), states_(max_states, max_states_per_user) {}

boost::asio::awaitable<ChallengeStates::Issue> MemoryChallengeStateStore::issue(
    std::string state, ChallengeStates::Owner owner, UserEmail email) {
  co_return states_.issue(state, std::move(owner), std::move(email), clock_());
}

boost::asio::awaitable<ChallengeStates::Taken> MemoryChallengeStateStore::consume(
    std::string state, ChallengeStates::Owner presenter) {
  co_return states_.consume(state, presenter, clock_());
}

std::size_t MemoryChallengeStateStore::live_states() {
  // Expiring first keeps States that ended since the last operation out of the count.
  states_.expire(clock_());
  return states_.size();
}

}  // namespace zolmar
