#include "process/start_report.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zolmar {
namespace {

using namespace std::chrono_literals;
using Kind = StartReport::Outcome::Kind;

// What the launcher makes of what arrives: only a whole line of a known kind
// counts, and nothing in it can move a terminal's cursor.
TEST(StartReportTest, ParsesOneLineOfAKnownKind) {
  struct Case {
    std::string message;
    StartReport::Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"ready zolmarauthproxy started, pid 7, log /l\n",
       {Kind::ready, "zolmarauthproxy started, pid 7, log /l"}},
      {"failed zolmarauthproxy: port in use\nready later\n",
       {Kind::failed, "zolmarauthproxy: port in use"}},
      {"failed a\x1b[2Jb\tc\x7f\n", {Kind::failed, "a[2Jbc"}},
      // Cut off before its end: the daemon died while writing.
      {"ready zolmarauthproxy started", {Kind::ended, ""}},
      {"", {Kind::ended, ""}},
      {"done\n", {Kind::ended, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(StartReport::parse(c.message), c.outcome);
  }
}

// The daemon's side runs in a forked child, as after the first fork.
StartReport::Outcome across_fork(const std::function<void(StartReport&)>& daemon,
                                 std::chrono::milliseconds limit = 10s) {
  StartReport report = StartReport::open();
  const pid_t child = ::fork();
  if (child == 0) {
    report.keep_daemon_side();
    daemon(report);
    ::_exit(0);
  }
  const StartReport::Outcome outcome = report.await(limit);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return outcome;
}

TEST(StartReportTest, TheLauncherLearnsTheFirstReportOrTheEnd) {
  EXPECT_EQ(across_fork([](StartReport& r) {
              r.ready("serving");
              r.failed("too late");
            }),
            (StartReport::Outcome{Kind::ready, "serving"}));
  EXPECT_EQ(across_fork([](StartReport& r) { r.failed("no config"); }),
            (StartReport::Outcome{Kind::failed, "no config"}));
  // Ended without a word: seen at once, not after the limit.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(across_fork([](StartReport&) {}).kind, Kind::ended);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // Alive and silent.
  EXPECT_EQ(across_fork([](StartReport&) { ::sleep(30); }, 200ms).kind, Kind::timed_out);
}

// The launcher may be gone: the daemon's report must not end the daemon.
TEST(StartReportTest, ReportingToNobodyDoesNotEndTheDaemon) {
  StartReport report = StartReport::open();
  const pid_t child = ::fork();
  if (child == 0) {
    report.keep_daemon_side();
    ::sleep(1);
    report.ready(std::string(3 * StartReport::MAX_MESSAGE, 'x'));
    ::_exit(42);
  }
  // The launcher's end goes without reading.
  report = StartReport::open();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

}  // namespace
}  // namespace zolmar
