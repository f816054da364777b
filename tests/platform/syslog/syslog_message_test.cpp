#include "platform/syslog/syslog_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zolmar::platform::syslog {
namespace {

using namespace std::chrono;

// 2026-12-18T09:14:03.512Z
const system_clock::time_point ANSWERED =
    sys_days{year{2026} / December / 18} + hours(9) + minutes(14) + seconds(3) + milliseconds(512);

const SyslogIdentity PROXY{"gw1", "zolmarauthproxy", "4242", "login"};

struct Case {
  std::string name;
  SyslogSeverity severity;
  system_clock::time_point time;
  SyslogIdentity identity;
  std::string message;
  std::string expected;
};

TEST(SyslogMessage, FormatsRfc5424WithFacilityAuthpriv) {
  const std::string json = R"({"user":"jürgen","result":"accept"})";
  const Case cases[] = {
      {"info", SyslogSeverity::info, ANSWERED, PROXY, json,
       "<86>1 2026-12-18T09:14:03.512Z gw1 zolmarauthproxy 4242 login - " + json},
      {"notice", SyslogSeverity::notice, ANSWERED, PROXY, "{}",
       "<85>1 2026-12-18T09:14:03.512Z gw1 zolmarauthproxy 4242 login - {}"},
      {"warning", SyslogSeverity::warning, ANSWERED, PROXY, "x",
       "<84>1 2026-12-18T09:14:03.512Z gw1 zolmarauthproxy 4242 login - x"},
      // Whole seconds keep their three digits; the epoch is a valid time.
      {"whole second", SyslogSeverity::info, sys_days{year{2027} / January / 1}, PROXY, "x",
       "<86>1 2027-01-01T00:00:00.000Z gw1 zolmarauthproxy 4242 login - x"},
      {"epoch", SyslogSeverity::info, system_clock::time_point{}, PROXY, "x",
       "<86>1 1970-01-01T00:00:00.000Z gw1 zolmarauthproxy 4242 login - x"},
      // Empty header fields are "-"; a space or a control byte in one would
      // shift every later field, so it becomes '_'.
      {"empty fields",
       SyslogSeverity::info,
       ANSWERED,
       {"", "", "", ""},
       "x",
       "<86>1 2026-12-18T09:14:03.512Z - - - - - x"},
      {"unsafe fields",
       SyslogSeverity::info,
       ANSWERED,
       {"my host", "app\n", "ü", "log in"},
       "x",
       "<86>1 2026-12-18T09:14:03.512Z my_host app_ __ log_in - x"},
      // Each field is cut to the length RFC 5424 allows.
      {"long fields",
       SyslogSeverity::info,
       ANSWERED,
       {std::string(300, 'h'), std::string(60, 'a'), std::string(200, 'p'), std::string(40, 'm')},
       "x",
       "<86>1 2026-12-18T09:14:03.512Z " + std::string(255, 'h') + " " + std::string(48, 'a') +
           " " + std::string(128, 'p') + " " + std::string(32, 'm') + " - x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_syslog_message(c.severity, c.time, c.identity, c.message), c.expected);
  }
}

TEST(SyslogMessage, OctetCountingCountsBytesNotCharacters) {
  const struct {
    std::string message;
    std::string frame;
  } cases[] = {
      {"", "0 "},
      {"abc", "3 abc"},
      {"jürgen", "7 jürgen"},
      {"line\nbreak", "10 line\nbreak"},
      {std::string(1000, 'x'), "1000 " + std::string(1000, 'x')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(octet_counted(c.message), c.frame);
}

}  // namespace
}  // namespace zolmar::platform::syslog
