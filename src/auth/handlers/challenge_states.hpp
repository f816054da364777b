#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "second_factor/second_factor_coordinator.hpp"

namespace zolmar {

// The live challenges of one server (mode challenge). A State is issued to
// the user whose password was accepted, from the RADIUS client that sent it,
// and can be used once, by that same user from that same client, within
// LIFETIME. A State presented by anyone else is used up all the same, so a
// guessed or stolen State gives one try at most.
//
// Issuing is bounded: all States of the server, and those of one user name,
// are capped, so neither a flood of logins nor one user's retries make the
// table grow without end. At the per-user cap the user's oldest State makes
// room for the new one: the newest challenge is the one the user is looking
// at, and abandoned ones must not lock the user out for their lifetime.
//
// The time is an argument of every operation and never goes back. Not
// thread-safe: the handler uses it on the loop thread only.
class ChallengeStates {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::seconds LIFETIME{300};

  // Who earned a State: the user name as received and the RADIUS client's
  // address (the request's source address).
  struct Owner {
    std::string username;
    std::string client_address;
    bool operator==(const Owner&) const = default;
  };

  enum class Issue {
    issued,
    // Issued; the user held max_states_per_user live States, and the oldest
    // of them is gone.
    issued_dropping_oldest,
    // The State value is live already; draw another.
    taken,
    // The server holds max_states live States.
    server_limit,
  };

  enum class Verdict {
    // Live and presented by its owner: `email` is what the first exchange found.
    found,
    // Never issued here, used already, or expired.
    unknown,
    // Live, but presented by another user name or another client; used up.
    other_owner,
  };

  struct Taken {
    Verdict verdict;
    UserEmail email;
  };

  // Limits of 0 are taken as 1.
  ChallengeStates(std::size_t max_states, std::size_t max_states_per_user);

  // Makes `state` live until now + LIFETIME. The server's cap is checked
  // first: a full server refuses even a user who would make room.
  Issue issue(const std::string& state, Owner owner, UserEmail email, TimePoint now);

  // Looks `state` up for `presenter`; a live State leaves the table whatever
  // the verdict.
  Taken consume(const std::string& state, const Owner& presenter, TimePoint now);

  // Forgets every State whose lifetime has ended by `now`. The other
  // operations do this first.
  void expire(TimePoint now);

  std::size_t size() const { return index_.size(); }
  std::size_t max_states() const { return max_states_; }
  std::size_t max_states_per_user() const { return max_states_per_user_; }

 private:
  struct Entry;
  using Entries = std::list<Entry>;
  // One user's States, oldest first.
  using UserEntries = std::list<Entries::iterator>;
  struct Entry {
    std::string state;
    Owner owner;
    UserEmail email;
    TimePoint expires;
    // Its place in its user's list.
    UserEntries::iterator of_user;
  };

  void forget(Entries::iterator entry);

  const std::size_t max_states_;
  const std::size_t max_states_per_user_;
  // Oldest first: all live equally long, so the front expires first.
  Entries entries_;
  std::unordered_map<std::string, Entries::iterator> index_;
  std::unordered_map<std::string, UserEntries> per_user_;
};

}  // namespace zolmar
