#include "second_factor/pending_authentications.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zolmar {
namespace {

using Admission = PendingAuthentications::Admission;
using FailureAnswer = PendingAuthentications::FailureAnswer;
using Reason = platform::TransportFailure;

PendingAuthentications::Time at(double seconds) {
  return PendingAuthentications::Time{} +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

// One call on the table at a moment, and what it must give.
struct Step {
  enum class Op { admit, begin_run, set_tid, find_tid, confirm, end, drop_all, can_start };
  double at;
  Op op;
  // The user; "alice@0" names alice's first pending authentication, "alice"
  // her latest. FIND_TID: the user expected, "" for none.
  std::string user;
  std::string tid;
  Admission admission = Admission::start;
  // ADMIT: time_to_wait; END and DROP_ALL: requests handed back;
  // CAN_START: the seconds.
  std::int64_t number = 0;
  // BEGIN_RUN, SET_TID, CONFIRM: the result.
  bool ok = true;
};

Step admit(double t, std::string user, Admission admission, std::int64_t wait = 0) {
  return {t, Step::Op::admit, std::move(user), "", admission, wait};
}
Step begin_run(double t, std::string user, bool ok = true) {
  return {t, Step::Op::begin_run, std::move(user), "", {}, 0, ok};
}
Step set_tid(double t, std::string user, std::string tid, bool ok = true) {
  return {t, Step::Op::set_tid, std::move(user), std::move(tid), {}, 0, ok};
}
Step find_tid(double t, std::string tid, std::string expected_user) {
  return {t, Step::Op::find_tid, std::move(expected_user), std::move(tid)};
}
Step confirm(double t, std::string user, bool ok) {
  return {t, Step::Op::confirm, std::move(user), "", {}, 0, ok};
}
Step end(double t, std::string user, std::int64_t answered) {
  return {t, Step::Op::end, std::move(user), "", {}, answered};
}
Step drop_all(double t, std::int64_t answered) {
  return {t, Step::Op::drop_all, "", "", {}, answered};
}
Step can_start(double t, std::string user, std::int64_t seconds) {
  return {t, Step::Op::can_start, std::move(user), "", {}, seconds};
}

// Runs the steps; requests are told apart by their place, so none is needed.
void run(PendingAuthentications::Settings settings, const std::vector<Step>& steps) {
  PendingAuthentications table(settings);
  std::map<std::string, std::vector<PendingAuthentications::Id>> ids;
  std::map<PendingAuthentications::Id, std::string> users;
  auto id_of = [&](const std::string& ref) -> PendingAuthentications::Id {
    auto at_sign = ref.find('@');
    const auto& list = ids[ref.substr(0, at_sign)];
    if (list.empty())
      return 0;
    return at_sign == std::string::npos ? list.back()
                                        : list.at(std::stoul(ref.substr(at_sign + 1)));
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.at));
    const auto now = at(step.at);
    switch (step.op) {
      case Step::Op::admit: {
        auto admitted = table.admit(step.user, std::nullopt, nullptr, now);
        EXPECT_EQ(admitted.admission, step.admission);
        if (admitted.admission == Admission::start) {
          ids[step.user].push_back(admitted.id);
          users[admitted.id] = step.user;
        }
        if (admitted.admission == Admission::joined || admitted.admission == Admission::dropped) {
          EXPECT_EQ(admitted.id, id_of(step.user));
        }
        if (admitted.admission == Admission::joined) {
          EXPECT_EQ(admitted.time_to_wait, step.number);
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
        EXPECT_EQ(found ? users[*found] : "", step.user);
        break;
      }
      case Step::Op::confirm:
        EXPECT_EQ(table.begin_confirmation(id_of(step.user)), step.ok);
        break;
      case Step::Op::end: {
        auto ended = table.end(id_of(step.user), now);
        EXPECT_EQ(ended ? static_cast<std::int64_t>(ended->radius_transporters.size()) : 0,
                  step.number);
        break;
      }
      case Step::Op::drop_all: {
        std::int64_t answered = 0;
        for (const auto& dropped : table.drop_all())
          answered += static_cast<std::int64_t>(dropped.radius_transporters.size());
        EXPECT_EQ(answered, step.number);
        EXPECT_EQ(table.pending_count(), 0u);
        break;
      }
      case Step::Op::can_start:
        EXPECT_EQ(table.can_start_2fa_in(step.user, now), step.number);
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
  const PendingAuthentications::Settings defaults{.auth_timeout = std::chrono::seconds(90),
                                                  .max_pending_authentications = 3,
                                                  .max_joined_requests = 2};
  const std::vector<Case> cases = {
      {"a second request joins; the ending hands both back once",
       defaults,
       {admit(0, "alice", Admission::start), admit(1, "alice", Admission::joined, 89),
        end(2, "alice", 2), end(2, "alice", 0)}},
      {"an ending refuses the user for exactly three seconds",
       defaults,
       {admit(0, "alice", Admission::start), end(10, "alice", 1),
        admit(12.999, "alice", Admission::blocked), admit(12.999, "bob", Admission::start),
        admit(13, "alice", Admission::start)}},
      {"time left counts from the start of the run",
       defaults,
       {admit(0, "alice", Admission::start), can_start(5, "alice", 0), begin_run(10, "alice"),
        can_start(10, "alice", 90), set_tid(11, "alice", "t1"), can_start(40.2, "alice", 60),
        admit(40.2, "alice", Admission::joined, 60), can_start(100.5, "alice", 0),
        // Past its time a joining request still waits: only the ending frees the user.
        admit(100.5, "alice", Admission::joined, 1)}},
      {"requests beyond the joined cap are dropped, not joined",
       defaults,
       {admit(0, "alice", Admission::start), admit(1, "alice", Admission::joined, 89),
        admit(2, "alice", Admission::joined, 88), admit(3, "alice", Admission::dropped),
        admit(4, "alice", Admission::dropped), end(5, "alice", 3)}},
      {"new users beyond the pending cap are refused; known ones still join",
       defaults,
       {admit(0, "a", Admission::start), admit(0, "b", Admission::start),
        admit(0, "c", Admission::start), admit(1, "d", Admission::limit_reached),
        admit(1, "a", Admission::joined, 89), end(2, "a", 2), admit(2, "d", Admission::start),
        admit(2, "e", Admission::limit_reached)}},
      {"placeholders and empty IDs never match an event",
       defaults,
       {admit(0, "a", Admission::start), find_tid(0, "", ""), find_tid(0, "tmp", ""),
        begin_run(1, "a"), find_tid(1, "tmp", ""), find_tid(1, "", ""), set_tid(2, "a", "t1"),
        find_tid(2, "t1", "a"), find_tid(2, "tmp", ""), find_tid(2, "t2", ""),
        admit(3, "b", Admission::start), begin_run(3, "b"), set_tid(3, "b", ""),
        find_tid(3, "", "")}},
      {"a shared ID names the oldest; an ended one names nothing",
       defaults,
       {admit(0, "a", Admission::start), begin_run(0, "a"), set_tid(0, "a", "t1"),
        admit(1, "c", Admission::start), begin_run(1, "c"), set_tid(1, "c", "t1"),
        find_tid(1, "t1", "a"), end(2, "a", 1), find_tid(2, "t1", "c"), end(3, "c", 1),
        find_tid(3, "t1", "")}},
      {"one run per pending authentication, none after its end",
       defaults,
       {admit(0, "a", Admission::start), begin_run(0, "a"), begin_run(0, "a", false),
        set_tid(1, "a", "t1"), set_tid(1, "a", "t2", false), find_tid(1, "t2", ""), end(2, "a", 1),
        begin_run(2, "a", false), set_tid(2, "a", "t3", false)}},
      {"a confirmation is taken once, and only while running",
       defaults,
       {admit(0, "a", Admission::start), confirm(0, "a", false), begin_run(0, "a"),
        confirm(0, "a", false), set_tid(1, "a", "t1"), confirm(2, "a", true),
        confirm(2, "a", false), find_tid(2, "t1", "a"), end(3, "a", 1), confirm(3, "a", false)}},
      {"a closed connection drops everyone without refusing them afterwards",
       defaults,
       {admit(0, "a", Admission::start), admit(0, "a", Admission::joined, 90),
        admit(0, "b", Admission::start), begin_run(0, "b"), set_tid(0, "b", "t1"), drop_all(1, 3),
        find_tid(1, "t1", ""), admit(1, "a", Admission::start), admit(1, "b", Admission::start)}},
      {"a stale ending leaves the user's next pending authentication alone",
       defaults,
       {admit(0, "a", Admission::start), end(1, "a@0", 1), admit(5, "a", Admission::start),
        end(5, "a@0", 0), admit(5, "a", Admission::joined, 90), end(6, "a@1", 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.settings, c.steps);
  }
}

TEST(PendingAuthenticationsTest, OnlyAnUnreachableServiceTakesTheFailMode) {
  struct Case {
    std::optional<Reason> reason;
    FailureAnswer bypass;
    FailureAnswer deny;
  };
  const Case cases[] = {
      {Reason::unreachable, FailureAnswer::bypass, FailureAnswer::deny},
      {Reason::tls_identity, FailureAnswer::reject_identity, FailureAnswer::reject_identity},
      {Reason::local_resource, FailureAnswer::reject, FailureAnswer::reject},
      {Reason::answer_too_large, FailureAnswer::reject, FailureAnswer::reject},
      {Reason::protocol, FailureAnswer::reject, FailureAnswer::reject},
      {std::nullopt, FailureAnswer::reject, FailureAnswer::reject},
  };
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
  auto answer_many = [&](const std::string& prefix, double t) {
    for (int i = 0; i < 100; ++i) {
      auto admitted = table.admit(prefix + std::to_string(i), std::nullopt, nullptr, at(t));
      ASSERT_EQ(admitted.admission, Admission::start);
      ASSERT_TRUE(table.end(admitted.id, at(t)));
    }
  };
  answer_many("old", 0);
  EXPECT_EQ(table.blocker_count(), 100u);
  answer_many("new", 3);
  EXPECT_LT(table.blocker_count(), 150u);
  EXPECT_EQ(table.admit("new99", std::nullopt, nullptr, at(5.9)).admission, Admission::blocked);
  EXPECT_EQ(table.admit("old0", std::nullopt, nullptr, at(5.9)).admission, Admission::start);
}

}  // namespace
}  // namespace zolmar
