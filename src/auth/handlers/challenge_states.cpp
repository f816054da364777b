/*
 * Keeps the live States in one list ordered by age, with an index by State value and a list per
 * user name. Every operation first drops what has expired, and each removal goes through forget(),
 * which keeps the three containers in step.
 */
#include "auth/handlers/challenge_states.hpp"

#include <algorithm>
#include <utility>

namespace zolmar {

ChallengeStates::ChallengeStates(std::size_t max_states, std::size_t max_states_per_user)
    : max_states_(std::max<std::size_t>(max_states, 1)),
      max_states_per_user_(std::max<std::size_t>(max_states_per_user, 1)) {}

// Erasing the entry comes last, since the steps before it read its user name, list position and
// State. Empty user lists go too, so per_user_ holds only users with live States.
void ChallengeStates::forget(Entries::iterator entry) {
  if (auto user = per_user_.find(entry->owner.username); user != per_user_.end()) {
    user->second.erase(entry->of_user);
    if (user->second.empty())
      per_user_.erase(user);
  }
  index_.erase(entry->state);
  entries_.erase(entry);
}

void ChallengeStates::expire(TimePoint now) {
  // A State issued at second 100 expires at 400 and is already gone at exactly 400.
  while (!entries_.empty() && entries_.front().expires <= now)
    forget(entries_.begin());
}

ChallengeStates::Issue ChallengeStates::issue(const std::string& state, Owner owner,
                                              UserEmail email, TimePoint now) {
  expire(now);
  if (index_.contains(state))
    return Issue::taken;
  if (index_.size() >= max_states_)
    return Issue::server_limit;
  Issue issued = Issue::issued;
  if (auto user = per_user_.find(owner.username);
      user != per_user_.end() && user->second.size() >= max_states_per_user_) {
    forget(user->second.front());
    issued = Issue::issued_dropping_oldest;
  }
  // Looked up afresh because with a per-user cap of 1 the forget above erased the user's list, and
  // before `owner` is moved from.
  UserEntries& of_user = per_user_[owner.username];
  entries_.push_back(Entry{state, std::move(owner), std::move(email), now + LIFETIME, {}});
  const auto entry = std::prev(entries_.end());
  entry->of_user = of_user.insert(of_user.end(), entry);
  index_.emplace(state, entry);
  return issued;
}

ChallengeStates::Taken ChallengeStates::consume(const std::string& state, const Owner& presenter,
                                                TimePoint now) {
  expire(now);
  auto found = index_.find(state);
  if (found == index_.end())
    return {Verdict::unknown, std::nullopt};
  const auto entry = found->second;
  Taken taken{entry->owner == presenter ? Verdict::found : Verdict::other_owner, std::nullopt};
  if (taken.verdict == Verdict::found)
    taken.email = std::move(entry->email);
  forget(entry);
  return taken;
}

}  // namespace zolmar
