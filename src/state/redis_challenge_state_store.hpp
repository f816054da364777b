#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "auth/handlers/challenge_state_store.hpp"
#include "state/shared_state_store.hpp"

namespace zolmar {

// The States of one server in the shared store, so that the second exchange
// of a login may reach any proxy. A State is written with its owner and the
// e-mail the first exchange found, with SET NX and the State lifetime as its
// time-to-live, and consumed with GETDEL: one use across every proxy.
//
// The per-user limit holds across proxies: a list per user name of their
// States, oldest first, that expires with the user's newest State. A new
// State beyond the limit pushes the oldest out of the list and out of the
// store (one that expired or was consumed meanwhile only gives up its
// place). The server limit bounds the States this proxy issued within the
// lifetime.
class RedisChallengeStateStore : public ChallengeStateStore {
 public:
  using Clock = std::function<ChallengeStates::TimePoint()>;

  RedisChallengeStateStore(std::shared_ptr<SharedStateStore> store, std::string key_prefix,
                           std::size_t max_states, std::size_t max_states_per_user,
                           Clock clock = std::chrono::steady_clock::now);

  boost::asio::awaitable<ChallengeStates::Issue> issue(std::string state,
                                                       ChallengeStates::Owner owner,
                                                       UserEmail email) override;
  boost::asio::awaitable<ChallengeStates::Taken> consume(std::string state,
                                                         ChallengeStates::Owner presenter) override;

  std::size_t max_states() const override { return max_states_; }
  std::size_t max_states_per_user() const override { return max_states_per_user_; }

 private:
  std::shared_ptr<SharedStateStore> store_;
  const std::string prefix_;
  const std::size_t max_states_;
  const std::size_t max_states_per_user_;
  Clock clock_;
  // When the States this proxy issued expire, oldest first.
  std::deque<ChallengeStates::TimePoint> issued_;
};

}  // namespace zolmar
