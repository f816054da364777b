#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fail_mode.hpp"
#include "platform/transport_failure.hpp"
#include "second_factor/access_response_blocker.hpp"
#include "second_factor/user_authentication.hpp"

namespace zolmar {

// What the second-factor coordinator of one server decides: which request
// starts a second factor, joins one under way or is turned away (a request
// joins only from the origin of the one that started it, so a confirmation
// never lets in a request from elsewhere); that each
// pending authentication ends once; the three-second refusal after an ending
// answer; which pending authentication an event's transaction ID names; and
// how a failure on the way to the service is answered.
//
// Does no I/O, takes no locks and is told the time (monotonic) by its
// caller; the requests it keeps are only handed back, never answered here.
class PendingAuthentications {
 public:
  using Time = UserAuthentication::Time;
  using Id = std::uint64_t;
  using Waiter = std::shared_ptr<RadiusTransporter>;

  struct Settings {
    std::chrono::seconds auth_timeout{90};
    // Users with a second factor under way; a new one beyond is refused.
    std::size_t max_pending_authentications = 10000;
    // Requests joined to one pending authentication besides its first; the
    // ones beyond are dropped (their client retransmits).
    std::size_t max_joined_requests = 8;
    FailMode fail_mode = FailMode::bypass;
  };

  enum class Admission {
    // A new pending authentication: start its second factor.
    start,
    // Joined the user's pending authentication; answered with its outcome.
    joined,
    // The user's pending authentication was started from another RADIUS
    // client or end-user address: Access-Reject. Whoever sent it, it must
    // not ride on that login's confirmation, nor learn its outcome.
    other_origin,
    // The pending authentication has max_joined_requests joined already:
    // no answer.
    dropped,
    // The user got an ending answer less than ACCESS_RESPONSE_DELAY ago:
    // Access-Reject.
    blocked,
    // max_pending_authentications are under way: Access-Reject.
    limit_reached,
  };

  struct Admitted {
    Admission admission;
    // The pending authentication started, joined, full or of another origin.
    Id id = 0;
    // `joined`: whole seconds until the pending authentication ends at the
    // latest, at least 1.
    std::chrono::seconds time_to_wait{0};
  };

  // How a failure on the way to the service is answered. Only a service
  // that cannot be reached takes the server's fail mode; a failure of our
  // own, an answer we cannot take and a peer whose identity does not verify
  // (what an attacker on the path produces) never let anyone in.
  enum class FailureAnswer {
    // Unreachable, fail mode bypass: Access-Accept.
    bypass,
    // Unreachable, fail mode deny: Access-Reject.
    deny,
    // The service's certificate or host name did not verify: Access-Reject.
    reject_identity,
    // Any other failure, or one without a known reason: Access-Reject.
    reject,
  };

  explicit PendingAuthentications(Settings settings);

  // A request of `username` from `origin` arrives.
  Admitted admit(const std::string& username, UserEmail user_email, Waiter waiter,
                 RequestOrigin origin, Time now);

  // Whole seconds the user must still wait for the pending authentication
  // under way; 0 when there is none or its service run has not begun.
  std::chrono::seconds can_start_2fa_in(const std::string& username, Time now) const;

  // The service run of a `start` begins: the clock of the pending
  // authentication starts again. Null when it has ended meanwhile (or its
  // run had already begun: there is never a second one).
  const UserAuthentication* begin_run(Id id, Time now);

  // The service's transaction ID for a pending authentication whose run has
  // begun. False when it has ended meanwhile.
  bool set_tid(Id id, std::string tid);
  // The method asked of the service for a pending authentication, if it is
  // still pending.
  void set_method(Id id, AuthMethod method);

  // The pending authentication whose transaction ID is `tid`, the oldest
  // when several share it. While a run waits for the service's ID nothing
  // matches, and an empty ID never does.
  std::optional<Id> find_by_tid(std::string_view tid) const;

  // A confirmation of the transaction arrived: true the first time only, so
  // one confirmation is checked with the service once.
  bool begin_confirmation(Id id);

  // Null when it has ended.
  const UserAuthentication* find(Id id) const;

  // The one ending of a pending authentication: forgets it and refuses its
  // user for ACCESS_RESPONSE_DELAY. Hands back its requests to be answered;
  // nothing when it had ended already.
  std::optional<UserAuthentication> end(Id id, Time now);

  // The events connection closed: every pending authentication ends without
  // refusing its user afterwards. Oldest first.
  std::vector<UserAuthentication> drop_all();

  FailureAnswer failure_answer(std::optional<platform::TransportFailure> reason) const;

  std::size_t pending_count() const { return by_id_.size(); }
  std::size_t blocker_count() const { return blockers_.size(); }
  const Settings& settings() const { return settings_; }

 private:
  UserAuthentication* find_mutable(Id id);
  std::chrono::seconds seconds_left(const UserAuthentication& authentication, Time now) const;
  void record_blocker(const std::string& username, Time now);

  Settings settings_;
  Id next_id_ = 1;
  // Oldest first.
  std::map<Id, UserAuthentication> by_id_;
  std::unordered_map<std::string, Id> by_user_;
  // Pending authentications with a transaction ID from the service.
  std::set<std::pair<std::string, Id>> by_tid_;
  std::unordered_map<std::string, AccessResponseBlocker> blockers_;
  // Blockers that no longer block are dropped when the table reaches this
  // size, so it holds about the users answered in the last few seconds.
  std::size_t prune_blockers_at_ = 64;
};

}  // namespace zolmar
