/*
 * Plays timed scripts of calls against the table of pending authentications and compares each
 * answer with the one written in the script. Small helper functions build the steps, a single
 * runner feeds them in order to a fresh table, and the scenarios are plain data. Time goes into
 * the table as an argument, so nothing sleeps and edges such as 12.999 against 13 seconds are
 * exact. Steps of one scenario share the table and the IDs it gave out, so their order matters.
 * Two separate tests cover the answer to a failed transport and the pruning of old refusals.
 */
#include "second_factor/pending_authentications.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/duration.hpp"

namespace zolmar {
namespace {

using Admission = PendingAuthentications::Admission;
using FailureAnswer = PendingAuthentications::FailureAnswer;
using Reason = platform::TransportFailure;
using namespace std::chrono_literals;

// Scenario times are offsets from the clock's epoch, so 0s is the default time point. Fractional
// times such as 12.999s are floating-point durations, and turning them into the clock's own ticks
// takes an explicit cast.
PendingAuthentications::Time at(platform::Duration time) {
  return PendingAuthentications::Time{} +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(time);
}

// One call on the table at a moment, and what it must give.
struct Step {
  // Selects the branch in run(), and with it which of the fields below are read and whether they
  // are input or expected result.
  enum class Op { admit, begin_run, set_tid, find_tid, confirm, end, drop_all, can_start };
  platform::Duration at;
  Op op;
  // The user; "alice@0" names alice's first pending authentication, "alice"
  // her latest. FIND_TID: the user expected, "" for none.
  std::string user;
  // SET_TID: the ID to store; FIND_TID: the ID to look up. The other steps leave it empty.
  std::string tid;
  // ADMIT: the expected answer. The other steps carry a value here only to reach the later
  // members, and run() does not read it for them.
  Admission admission = Admission::start;
  // ADMIT: time_to_wait in seconds; END and DROP_ALL: requests handed back;
  // CAN_START: the seconds.
  std::int64_t number = 0;
  // BEGIN_RUN, SET_TID, CONFIRM: the result.
  bool ok = true;
  // ADMIT: where the request comes from, "client" or "client/end-user
  // address".
  std::string origin = "192.0.2.1";
};

// The wait is compared only when the request is expected to join. The origin keeps its default, so
// two such steps for one user come from the same place and may join.
Step admit(platform::Duration t, std::string user, Admission admission,
           std::chrono::seconds wait = {}) {
  return {t, Step::Op::admit, std::move(user), "", admission, wait.count()};
}
// Same as admit() except for the origin, which has to match that of the user's first request for a
// join.
Step admit_from(platform::Duration t, std::string origin, std::string user, Admission admission,
                std::chrono::seconds wait = {}) {
  Step step = admit(t, std::move(user), admission, wait);
  step.origin = std::move(origin);
  return step;
}

// Splits at the first slash: "c/u" gives client "c" and end-user address "u", while plain "c"
// gives no end-user address at all. The table has to treat a missing address as different from a
// present one.
RequestOrigin origin_of(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos)
    return {text, std::nullopt};
  return {text.substr(0, slash), text.substr(slash + 1)};
}
// With ok false the step expects the table to hand out no run, as for a second start or after the
// ending.
Step begin_run(platform::Duration t, std::string user, bool ok = true) {
  return {t, Step::Op::begin_run, std::move(user), "", {}, 0, ok};
}
Step set_tid(platform::Duration t, std::string user, std::string tid, bool ok = true) {
  return {t, Step::Op::set_tid, std::move(user), std::move(tid), {}, 0, ok};
}
// The expected user travels in the user field, so here that field is a result and not an input.
Step find_tid(platform::Duration t, std::string tid, std::string expected_user) {
  return {t, Step::Op::find_tid, std::move(expected_user), std::move(tid)};
}
Step confirm(platform::Duration t, std::string user, bool ok) {
  return {t, Step::Op::confirm, std::move(user), "", {}, 0, ok};
}
// The count includes the request that started the authentication: one start and two joins give 3.
// Use 0 where the table must hand back nothing.
Step end(platform::Duration t, std::string user, std::int64_t answered) {
  return {t, Step::Op::end, std::move(user), "", {}, answered};
}
// The count is the sum over all users, for example 3 for one user with a joined request and
// another without.
Step drop_all(platform::Duration t, std::int64_t answered) {
  return {t, Step::Op::drop_all, "", "", {}, answered};
}
Step can_start(platform::Duration t, std::string user, std::chrono::seconds left) {
  return {t, Step::Op::can_start, std::move(user), "", {}, left.count()};
}

// Runs the steps; requests are told apart by their place, so none is needed.
void run(PendingAuthentications::Settings settings, const std::vector<Step>& steps) {
  PendingAuthentications table(settings);
  // The IDs of each user in order of admission. Endings do not remove them, so a step can still
  // name an authentication that is over, which the stale ending scenario depends on.
  std::map<std::string, std::vector<PendingAuthentications::Id>> ids;
  // The way back from an ID to its user, needed because a lookup by tid yields only the ID.
  std::map<PendingAuthentications::Id, std::string> users;
  // Without "@" the whole text is the user name, as substr() accepts npos as a length. With "a@1"
  // the list of "a" is read at index 1.
  auto id_of = [&](const std::string& ref) -> PendingAuthentications::Id {
    auto at_sign = ref.find('@');
    const auto& list = ids[ref.substr(0, at_sign)];
    if (list.empty())
      return 0;
    // at() throws on an index that was never admitted, so a mistyped reference stops the test
    // instead of reading past the list.
    return at_sign == std::string::npos ? list.back()
                                        : list.at(std::stoul(ref.substr(at_sign + 1)));
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // The step number counts from zero within the scenario; together with the scenario's name it
    // locates the failing entry in the data.
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.at.count()));
    const auto now = at(step.at);
    switch (step.op) {
      case Step::Op::admit: {
        auto admitted = table.admit(step.user, std::nullopt, nullptr, origin_of(step.origin), now);
        EXPECT_EQ(admitted.admission, step.admission);
        // Only a start creates an authentication, so only then is an ID recorded. From here on the
        // bare user name refers to this one.
        if (admitted.admission == Admission::start) {
          ids[step.user].push_back(admitted.id);
          users[admitted.id] = step.user;
        }
        // These three answers must name the authentication already pending for the user, which is
        // still the last ID in the list since nothing was added for this request.
        if (admitted.admission == Admission::joined || admitted.admission == Admission::dropped ||
            admitted.admission == Admission::other_origin) {
          EXPECT_EQ(admitted.id, id_of(step.user));
        }
        // Until a run begins the wait counts from the admission: 90s of timeout, joined after 1s,
        // leaves 89s. Afterwards it counts from the start of the run. Past the deadline the
        // scenarios still expect 1s.
        if (admitted.admission == Admission::joined) {
          EXPECT_EQ(admitted.time_to_wait.count(), step.number);
        }
        break;
      }
      case Step::Op::begin_run: {
        const UserAuthentication* run = table.begin_run(id_of(step.user), now);
        EXPECT_EQ(run != nullptr, step.ok);
        break;
      }
      case Step::Op::set_tid:
        EXPECT_EQ(table.set_tid(id_of(step.user), step.tid), step.ok);
        break;
      case Step::Op::find_tid: {
        auto found = table.find_by_tid(step.tid);
        // No match is turned into "", so an empty expected user means that nothing may be found.
        EXPECT_EQ(found ? users[*found] : "", step.user);
        break;
      }
      case Step::Op::confirm:
        EXPECT_EQ(table.begin_confirmation(id_of(step.user)), step.ok);
        break;
      case Step::Op::end: {
        auto ended = table.end(id_of(step.user), now);
        // An ending that hands back nothing counts as 0, which is how a repeated or stale ending
        // is written in the scenarios.
        EXPECT_EQ(ended ? static_cast<std::int64_t>(ended->radius_transporters.size()) : 0,
                  step.number);
        break;
      }
      case Step::Op::drop_all: {
        std::int64_t answered = 0;
        for (const auto& dropped : table.drop_all())
          answered += static_cast<std::int64_t>(dropped.radius_transporters.size());
        EXPECT_EQ(answered, step.number);
        // Handing the requests back is not enough: no authentication may stay pending either.
        EXPECT_EQ(table.pending_count(), 0u);
        break;
      }
      case Step::Op::can_start:
        // Seconds are rounded up: a run begun at 10s with 90s of timeout has 59.8s left at 40.2s,
        // and 60 is expected. Before the run and after its deadline the expected value is 0.
        EXPECT_EQ(table.can_start_2fa_in(step.user, now).count(), step.number);
        break;
    }
  }
}

TEST(PendingAuthenticationsTest, Scenarios) {
  struct Case {
    const char* name;
    PendingAuthentications::Settings settings;
    std::vector<Step> steps;
  };
  // The caps are small so that a few steps reach them. The joined cap leaves out the first
  // request: with 2, a user's third and later extra requests are no longer joined, and the ending
  // hands back 3.
  const PendingAuthentications::Settings defaults{.auth_timeout = std::chrono::seconds(90),
                                                  .max_pending_authentications = 3,
                                                  .max_joined_requests = 2};
  // Refusal after an ending is half-open: ended at 10s, the user is refused at 12.999s and
  // admitted at 13s. A scenario that admits a user again after an ending must therefore leave
  // three seconds between, while after drop_all the same moment will do.
  const std::vector<Case> cases = {
      {"a second request joins; the ending hands both back once",
       defaults,
       {admit(0s, "alice", Admission::start), admit(1s, "alice", Admission::joined, 89s),
        end(2s, "alice", 2), end(2s, "alice", 0)}},
      {"an ending refuses the user for exactly three seconds",
       defaults,
       {admit(0s, "alice", Admission::start), end(10s, "alice", 1),
        admit(12.999s, "alice", Admission::blocked), admit(12.999s, "bob", Admission::start),
        admit(13s, "alice", Admission::start)}},
      {"time left counts from the start of the run",
       defaults,
       {admit(0s, "alice", Admission::start), can_start(5s, "alice", 0s), begin_run(10s, "alice"),
        can_start(10s, "alice", 90s), set_tid(11s, "alice", "t1"), can_start(40.2s, "alice", 60s),
        admit(40.2s, "alice", Admission::joined, 60s), can_start(100.5s, "alice", 0s),
        // Past its time a joining request still waits: only the ending frees the user.
        admit(100.5s, "alice", Admission::joined, 1s)}},
      {"requests beyond the joined cap are dropped, not joined",
       defaults,
       {admit(0s, "alice", Admission::start), admit(1s, "alice", Admission::joined, 89s),
        admit(2s, "alice", Admission::joined, 88s), admit(3s, "alice", Admission::dropped),
        admit(4s, "alice", Admission::dropped), end(5s, "alice", 3)}},
      {"new users beyond the pending cap are refused; known ones still join",
       defaults,
       {admit(0s, "a", Admission::start), admit(0s, "b", Admission::start),
        admit(0s, "c", Admission::start), admit(1s, "d", Admission::limit_reached),
        admit(1s, "a", Admission::joined, 89s), end(2s, "a", 2), admit(2s, "d", Admission::start),
        admit(2s, "e", Admission::limit_reached)}},
      {"placeholders and empty IDs never match an event",
       defaults,
       {admit(0s, "a", Admission::start), find_tid(0s, "", ""), find_tid(0s, "tmp", ""),
        begin_run(1s, "a"), find_tid(1s, "tmp", ""), find_tid(1s, "", ""), set_tid(2s, "a", "t1"),
        find_tid(2s, "t1", "a"), find_tid(2s, "tmp", ""), find_tid(2s, "t2", ""),
        admit(3s, "b", Admission::start), begin_run(3s, "b"), set_tid(3s, "b", ""),
        find_tid(3s, "", "")}},
      {"a shared ID names the oldest; an ended one names nothing",
       defaults,
       {admit(0s, "a", Admission::start), begin_run(0s, "a"), set_tid(0s, "a", "t1"),
        admit(1s, "c", Admission::start), begin_run(1s, "c"), set_tid(1s, "c", "t1"),
        find_tid(1s, "t1", "a"), end(2s, "a", 1), find_tid(2s, "t1", "c"), end(3s, "c", 1),
        find_tid(3s, "t1", "")}},
      {"one run per pending authentication, none after its end",
       defaults,
       {admit(0s, "a", Admission::start), begin_run(0s, "a"), begin_run(0s, "a", false),
        set_tid(1s, "a", "t1"), set_tid(1s, "a", "t2", false), find_tid(1s, "t2", ""),
        end(2s, "a", 1), begin_run(2s, "a", false), set_tid(2s, "a", "t3", false)}},
      {"a confirmation is taken once, and only while running",
       defaults,
       {admit(0s, "a", Admission::start), confirm(0s, "a", false), begin_run(0s, "a"),
        confirm(0s, "a", false), set_tid(1s, "a", "t1"), confirm(2s, "a", true),
        confirm(2s, "a", false), find_tid(2s, "t1", "a"), end(3s, "a", 1),
        confirm(3s, "a", false)}},
      {"a closed connection drops everyone without refusing them afterwards",
       defaults,
       {admit(0s, "a", Admission::start), admit(0s, "a", Admission::joined, 90s),
        admit(0s, "b", Admission::start), begin_run(0s, "b"), set_tid(0s, "b", "t1"),
        drop_all(1s, 3), find_tid(1s, "t1", ""), admit(1s, "a", Admission::start),
        admit(1s, "b", Admission::start)}},
      // A request that joins gets the outcome of the login it joins, the
      // Access-Accept included: only one from where that login came may.
      {"a request joins only from the client and end-user address of the first",
       defaults,
       {admit_from(0s, "192.0.2.1/198.51.100.7", "alice", Admission::start),
        admit_from(1s, "192.0.2.1/198.51.100.7", "alice", Admission::joined, 89s),
        admit_from(1s, "192.0.2.2/198.51.100.7", "alice", Admission::other_origin),
        admit_from(1s, "192.0.2.1/198.51.100.8", "alice", Admission::other_origin),
        admit_from(1s, "192.0.2.1", "alice", Admission::other_origin),
        // Turned away before the joined cap is looked at, and never counted in it.
        admit_from(2s, "192.0.2.1/198.51.100.7", "alice", Admission::joined, 88s),
        admit_from(2s, "192.0.2.1/198.51.100.7", "alice", Admission::dropped),
        admit_from(2s, "192.0.2.2/198.51.100.7", "alice", Admission::other_origin),
        end(3s, "alice", 3),
        // The next login of the user may come from anywhere.
        admit_from(6s, "192.0.2.2", "alice", Admission::start),
        admit_from(6s, "192.0.2.2", "alice", Admission::joined, 90s),
        admit_from(6s, "192.0.2.2/198.51.100.7", "alice", Admission::other_origin),
        end(7s, "alice", 2)}},
      {"a request without an end-user address joins one without",
       defaults,
       {admit(0s, "alice", Admission::start), admit(1s, "alice", Admission::joined, 89s),
        admit_from(1s, "192.0.2.1/198.51.100.7", "alice", Admission::other_origin),
        // Another user's login from elsewhere is no concern of alice's.
        admit_from(1s, "192.0.2.9", "bob", Admission::start)}},
      {"a stale ending leaves the user's next pending authentication alone",
       defaults,
       {admit(0s, "a", Admission::start), end(1s, "a@0", 1), admit(5s, "a", Admission::start),
        end(5s, "a@0", 0), admit(5s, "a", Admission::joined, 90s), end(6s, "a@1", 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own table, so neither pending users nor refusals leak into the next one.
    run(c.settings, c.steps);
  }
}

TEST(PendingAuthenticationsTest, OnlyAnUnreachableServiceTakesTheFailMode) {
  struct Case {
    // Empty stands for a failure without a transport reason; it is rejected under both modes.
    std::optional<Reason> reason;
    FailureAnswer bypass;
    FailureAnswer deny;
  };
  // Only the first row differs between the two modes. A failed identity check has an answer of its
  // own, and it must not turn into a bypass even where bypass is configured.
  const Case cases[] = {
      {Reason::unreachable, FailureAnswer::bypass, FailureAnswer::deny},
      {Reason::tls_identity, FailureAnswer::reject_identity, FailureAnswer::reject_identity},
      {Reason::local_resource, FailureAnswer::reject, FailureAnswer::reject},
      {Reason::answer_too_large, FailureAnswer::reject, FailureAnswer::reject},
      {Reason::protocol, FailureAnswer::reject, FailureAnswer::reject},
      {std::nullopt, FailureAnswer::reject, FailureAnswer::reject},
  };
  // The two tables differ in the fail mode alone, so a difference between their answers can come
  // from nothing else.
  PendingAuthentications bypass({.fail_mode = FailMode::bypass});
  PendingAuthentications deny({.fail_mode = FailMode::deny});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason ? std::string(platform::to_string(*c.reason)) : "no reason");
    EXPECT_EQ(bypass.failure_answer(c.reason), c.bypass);
    EXPECT_EQ(deny.failure_answer(c.reason), c.deny);
  }
}

// Every ending leaves a refusal behind; those older than three seconds are
// dropped as the table grows, so it holds the users answered lately only.
TEST(PendingAuthenticationsTest, RefusalsThatNoLongerRefuseArePruned) {
  PendingAuthentications table({});
  // Admits and ends 100 different users at one moment. Each ends before the next is admitted, so
  // one at most is pending and the pending cap plays no part. A failed ASSERT leaves only this
  // lambda, not the whole test.
  auto answer_many = [&](const std::string& prefix, platform::Duration t) {
    for (int i = 0; i < 100; ++i) {
      auto admitted =
          table.admit(prefix + std::to_string(i), std::nullopt, nullptr, RequestOrigin{}, at(t));
      ASSERT_EQ(admitted.admission, Admission::start);
      ASSERT_TRUE(table.end(admitted.id, at(t)));
    }
  };
  answer_many("old", 0s);
  // At 0s no refusal has expired yet, so all 100 must still be held.
  EXPECT_EQ(table.blocker_count(), 100u);
  answer_many("new", 3s);
  // At 3s the old refusals have just stopped refusing. Without pruning there would be 200; the
  // bound of 150 leaves room for some expired ones, since they go as the table grows and not at a
  // fixed moment.
  EXPECT_LT(table.blocker_count(), 150u);
  // Ended at 3s, this user is refused until 6s, so pruning must not have taken a refusal that
  // still counts.
  EXPECT_EQ(table.admit("new99", std::nullopt, nullptr, RequestOrigin{}, at(5.9s)).admission,
            Admission::blocked);
  EXPECT_EQ(table.admit("old0", std::nullopt, nullptr, RequestOrigin{}, at(5.9s)).admission,
            Admission::start);
}

}  // namespace
}  // namespace zolmar
