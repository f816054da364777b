/*
 * Keeps one entry per user whose second factor is under way and moves it from admission to its
 * single ending. begin_run, set_tid and begin_confirmation each advance the entry by one stage and
 * refuse when it is gone or in another stage, which makes late or repeated calls harmless to the
 * state. by_id_ owns the entries, while by_user_ and by_tid_ only point to them by id, so the
 * three must change together. Ending an entry moves it out to the caller with its waiting
 * requests.
 */
#include "second_factor/pending_authentications.hpp"

#include <algorithm>

namespace zolmar {

PendingAuthentications::PendingAuthentications(Settings settings) : settings_(settings) {}

PendingAuthentications::Admitted PendingAuthentications::admit(const std::string& username,
                                                               UserEmail user_email, Waiter waiter,
                                                               RequestOrigin origin, Time now) {
  // Checked first, so a blocked user creates no entry. After an ending at 10.0 s a request at 12.9
  // s is refused and one at 13.0 s goes on.
  if (auto blocker = blockers_.find(username);
      blocker != blockers_.end() && blocker->second.should_block(now)) {
    return {Admission::blocked};
  }
  if (auto pending = by_user_.find(username); pending != by_user_.end()) {
    UserAuthentication& authentication = by_id_.at(pending->second);
    if (origin != authentication.origin)
      return {Admission::other_origin, authentication.id};
    if (authentication.joined() >= settings_.max_joined_requests)
      return {Admission::dropped, authentication.id};
    // The waiter is moved only here or into a new entry; the refusals above leave nothing of the
    // request behind.
    authentication.radius_transporters.push_back(std::move(waiter));
    // A request that joins while the run is still on its way waits too: a
    // second run would send the user a second push and leave the first one's
    // answer unheard.
    return {Admission::joined, authentication.id,
            std::max(std::chrono::seconds(1), seconds_left(authentication, now))};
  }
  // Tested after the join path, so users already pending can still join when the table is full.
  if (by_id_.size() >= settings_.max_pending_authentications)
    return {Admission::limit_reached};
  UserAuthentication authentication;
  // Ids rise from 1 and are not reused, so the order of by_id_ is the order of admission and 0
  // never names an entry.
  authentication.id = next_id_++;
  authentication.username = username;
  authentication.user_email = std::move(user_email);
  authentication.origin = std::move(origin);
  authentication.started_at = now;
  authentication.radius_transporters.push_back(std::move(waiter));
  const Id id = authentication.id;
  // Both maps must get the id, because lookups by user go on to by_id_.at(), which throws when the
  // entry is missing.
  by_user_.emplace(username, id);
  by_id_.emplace(id, std::move(authentication));
  return {Admission::start, id};
}

std::chrono::seconds PendingAuthentications::can_start_2fa_in(const std::string& username,
                                                              Time now) const {
  auto pending = by_user_.find(username);
  if (pending == by_user_.end())
    return std::chrono::seconds(0);
  const UserAuthentication& authentication = by_id_.at(pending->second);
  // The timeout clock restarts in begin_run, so time counted before that says nothing about the
  // wait.
  if (authentication.stage == UserAuthentication::Stage::waiting)
    return std::chrono::seconds(0);
  return seconds_left(authentication, now);
}

const UserAuthentication* PendingAuthentications::begin_run(Id id, Time now) {
  UserAuthentication* authentication = find_mutable(id);
  if (!authentication || authentication->stage != UserAuthentication::Stage::waiting)
    return nullptr;
  authentication->stage = UserAuthentication::Stage::starting;
  authentication->started_at = now;
  return authentication;
}

bool PendingAuthentications::set_tid(Id id, std::string tid) {
  UserAuthentication* authentication = find_mutable(id);
  if (!authentication || authentication->stage != UserAuthentication::Stage::starting)
    return false;
  authentication->stage = UserAuthentication::Stage::running;
  authentication->tid = std::move(tid);
  // An empty ID still moves the entry to running but stays out of the index, so no event can find
  // it.
  if (!authentication->tid.empty())
    by_tid_.emplace(authentication->tid, id);
  return true;
}

void PendingAuthentications::set_method(Id id, AuthMethod method) {
  if (UserAuthentication* authentication = find_mutable(id))
    authentication->method = method;
}

std::optional<PendingAuthentications::Id> PendingAuthentications::find_by_tid(
    std::string_view tid) const {
  if (tid.empty())
    return std::nullopt;
  // Pairs sort by ID text, then by number, and 0 lies below every real id. With ("a", 4) and ("a",
  // 9) stored, the search for "a" lands on 4, the oldest.
  auto found = by_tid_.lower_bound({std::string(tid), 0});
  if (found == by_tid_.end() || found->first != tid)
    return std::nullopt;
  return found->second;
}

bool PendingAuthentications::begin_confirmation(Id id) {
  UserAuthentication* authentication = find_mutable(id);
  if (!authentication || authentication->stage != UserAuthentication::Stage::running)
    return false;
  // Leaving the running stage is what makes a second confirmation return false.
  authentication->stage = UserAuthentication::Stage::confirming;
  return true;
}

// Entries of a std::map do not move when others are added or erased, so the pointer holds until
// this entry itself is ended or dropped.
const UserAuthentication* PendingAuthentications::find(Id id) const {
  auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : &found->second;
}

UserAuthentication* PendingAuthentications::find_mutable(Id id) {
  auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : &found->second;
}

std::optional<UserAuthentication> PendingAuthentications::end(Id id, Time now) {
  auto found = by_id_.find(id);
  if (found == by_id_.end())
    return std::nullopt;
  // Moved out before the erase, since the username and transaction ID are still needed to clear
  // the other two maps.
  UserAuthentication authentication = std::move(found->second);
  by_id_.erase(found);
  by_user_.erase(authentication.username);
  // Erases the exact pair, so another entry sharing the transaction ID stays findable.
  if (!authentication.tid.empty())
    by_tid_.erase({authentication.tid, id});
  record_blocker(authentication.username, now);
  return authentication;
}

std::vector<UserAuthentication> PendingAuthentications::drop_all() {
  std::vector<UserAuthentication> dropped;
  dropped.reserve(by_id_.size());
  for (auto& [id, authentication] : by_id_)
    dropped.push_back(std::move(authentication));
  // next_id_ is left alone, so an id kept from before the drop cannot match a later entry.
  by_id_.clear();
  by_user_.clear();
  by_tid_.clear();
  return dropped;
}

PendingAuthentications::FailureAnswer PendingAuthentications::failure_answer(
    std::optional<platform::TransportFailure> reason) const {
  if (!reason)
    return FailureAnswer::reject;
  switch (*reason) {
    // The only case that reads the fail mode, and so the only one that can yield bypass.
    case platform::TransportFailure::unreachable:
      return settings_.fail_mode == FailMode::bypass ? FailureAnswer::bypass : FailureAnswer::deny;
    case platform::TransportFailure::tls_identity:
      return FailureAnswer::reject_identity;
    case platform::TransportFailure::local_resource:
    case platform::TransportFailure::answer_too_large:
    case platform::TransportFailure::protocol:
      return FailureAnswer::reject;
  }
  return FailureAnswer::reject;
}

std::chrono::seconds PendingAuthentications::seconds_left(const UserAuthentication& authentication,
                                                          Time now) const {
  const platform::Duration left =
      settings_.auth_timeout - authentication.time_since_started_at(now);
  // Rounds up, so 59.2 s left becomes 60. Past the timeout the result is zero or negative, which
  // admit raises to 1.
  return std::chrono::ceil<std::chrono::seconds>(left);
}

void PendingAuthentications::record_blocker(const std::string& username, Time now) {
  // Sweeping only at the threshold spares most endings a full scan. If 50 entries still block
  // after a sweep, the next comes at 100; if 10 do, at 64.
  if (blockers_.size() >= prune_blockers_at_) {
    std::erase_if(blockers_, [now](const auto& entry) { return !entry.second.should_block(now); });
    prune_blockers_at_ = std::max<std::size_t>(64, 2 * blockers_.size());
  }
  // Overwrites an older entry of the same user, so the refusal period starts anew.
  blockers_[username] = AccessResponseBlocker{now};
}

}  // namespace zolmar
