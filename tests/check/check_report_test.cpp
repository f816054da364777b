/*
 * Pins how probe results become the printed text and the exit status of a check run. Single lines
 * go through CheckReport::format by table, while the other tests fill a report with add and then
 * read exit_status, lines and text from it. Expected texts are compared whole, so spacing and the
 * place of the time and the reason are part of what is fixed here.
 */
#include "check/check_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zolmar {
namespace {

using std::chrono::milliseconds;

TEST(CheckReportTest, FormatsOneLinePerProbe) {
  struct Case {
    CheckLine line;
    std::string expected;
  };
  // The outcome word is padded to six columns, so OK takes four spaces and FAIL or WARN two. Each
  // control character turns into one space: \r\n gives two, and \t with the escape byte gives two,
  // while the printable [31m after them stays.
  const std::vector<Case> cases = {
      {{CheckOutcome::ok, "listener Server 1 \"standard\" (127.0.0.1:1812)", milliseconds(0), ""},
       "OK    listener Server 1 \"standard\" (127.0.0.1:1812) (0 ms)"},
      {{CheckOutcome::fail, "RADIUS source RADIUS (127.0.0.1:1812, Status-Server)",
        milliseconds(3001), "no answer"},
       "FAIL  RADIUS source RADIUS (127.0.0.1:1812, Status-Server) (3001 ms): no answer"},
      // Warnings probe nothing: no time.
      {{CheckOutcome::warn, "configuration", milliseconds(5), "RADIUS_SECRET is short."},
       "WARN  configuration: RADIUS_SECRET is short."},
      // A peer's diagnostic text with line breaks and other control
      // characters stays on the probe's line.
      {{CheckOutcome::fail, "LDAP source\nLDAP", milliseconds(12),
        "bind refused: invalid credentials (80090308:\r\nLdapErr\t\x1b[31m)"},
       "FAIL  LDAP source LDAP (12 ms): bind refused: invalid credentials (80090308:  LdapErr  "
       "[31m)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckReport::format(c.line), c.expected);
}

TEST(CheckReportTest, OnlyFailuresMakeTheExitStatus) {
  struct Case {
    const char* name;
    std::vector<CheckOutcome> outcomes;
    int status;
  };
  const std::vector<Case> cases = {
      {"nothing probed", {}, 0},
      {"all passed", {CheckOutcome::ok, CheckOutcome::ok}, 0},
      {"warnings only", {CheckOutcome::warn, CheckOutcome::ok, CheckOutcome::warn}, 0},
      {"one failure among passes", {CheckOutcome::ok, CheckOutcome::fail, CheckOutcome::ok}, 1},
      {"failure and warning", {CheckOutcome::warn, CheckOutcome::fail}, 1},
  };
  for (const auto& c : cases) {
    // Lines pile up in a report, so each case needs a fresh one.
    CheckReport report;
    for (CheckOutcome outcome : c.outcomes)
      report.add({outcome, "x", {}, outcome == CheckOutcome::ok ? "" : "why"});
    EXPECT_EQ(report.exit_status(), c.status) << c.name;
    // Passes and warnings are kept as lines too, even though they leave the status at 0.
    EXPECT_EQ(report.lines().size(), c.outcomes.size()) << c.name;
  }
}

TEST(CheckReportTest, TextKeepsTheOrderOfTheProbes) {
  CheckReport report;
  report.add({CheckOutcome::ok, "first", milliseconds(1), ""});
  report.add({CheckOutcome::fail, "second", milliseconds(2), "refused"});
  // text() ends every line with a line break, the last one included; format() adds none itself.
  EXPECT_EQ(report.text(), "OK    first (1 ms)\nFAIL  second (2 ms): refused\n");
}

}  // namespace
}  // namespace zolmar
