/*
 * Pins the exact text of an audit line: the UTC time format, the names and order of the JSON
 * members, and what becomes of awkward user names. The time formatter is tested alone, then
 * through to_json_line, whose output is compared as a whole string for two records and parsed back
 * for the user names. Consumers may read the line as text, so a renamed or reordered member shows
 * up here as a failure.
 */
#include "audit/auth_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/text/utc_time.hpp"

namespace zolmar {
namespace {

using namespace std::chrono;

// Builds the moment from midnight of `day`; sys_days counts from the Unix epoch in UTC, so the
// machine's time zone has no influence on the expected texts.
sys_time<milliseconds> at(year_month_day day, hours h, minutes m, seconds s, milliseconds ms) {
  return sys_days{day} + h + m + s + ms;
}

TEST(AuthRecordTest, TimeIsRfc3339UtcWithMilliseconds) {
  // Midnight on a leap day shows that zero parts keep their width. The last row reaches 59.999999
  // s by adding 999 microseconds, which must print as 59.999.
  const std::pair<system_clock::time_point, std::string> rows[] = {
      {at(2026y / December / 18, hours{9}, minutes{14}, seconds{3}, milliseconds{512}),
       "2026-12-18T09:14:03.512Z"},
      {at(2024y / February / 29, hours{0}, minutes{0}, seconds{0}, milliseconds{0}),
       "2024-02-29T00:00:00.000Z"},
      // Cut, never rounded up into the next second.
      {at(2026y / December / 31, hours{23}, minutes{59}, seconds{59}, milliseconds{999}) +
           microseconds{999},
       "2026-12-31T23:59:59.999Z"},
  };
  for (const auto& [time, text] : rows)
    EXPECT_EQ(platform::text::rfc3339_utc_millis(time), text);
}

TEST(AuthRecordTest, EveryFieldInItsPlaceAndUnknownsAreNull) {
  AuthRecord full;
  full.time = at(2026y / December / 18, hours{9}, minutes{14}, seconds{3}, milliseconds{512});
  full.server = 2;
  full.mode = ServerMode::no_cred;
  full.client = "192.0.2.10";
  full.client_name = "vpn-gw";
  full.user = "alice";
  full.end_user_ip = "198.51.100.7";
  full.email = "alice@example.com";
  full.result = AnswerResult::accept;
  full.reason = AnswerReason::second_factor_confirmed;
  full.source = "LDAP";
  full.method = AuthMethod::push;
  full.transaction = "tid-1";
  full.duration_ms = 1834;
  EXPECT_EQ(to_json_line(full),
            R"({"time":"2026-12-18T09:14:03.512Z","server":2,"mode":"nocred",)"
            R"("client":"192.0.2.10","client_name":"vpn-gw","user":"alice",)"
            R"("end_user_ip":"198.51.100.7","email":"alice@example.com","result":"accept",)"
            R"("reason":"second_factor_confirmed","source":"LDAP","method":"push",)"
            R"("transaction":"tid-1","duration_ms":1834})");

  // Leaves the optional fields unset: they appear as null instead of being left out, while mode
  // falls back to "standard" and duration_ms to the number 0.
  AuthRecord bare;
  bare.time = full.time;
  bare.server = 1;
  bare.client = "192.0.2.10";
  bare.user = "bob";
  bare.result = AnswerResult::reject;
  bare.reason = AnswerReason::wrong_password;
  EXPECT_EQ(to_json_line(bare),
            R"({"time":"2026-12-18T09:14:03.512Z","server":1,"mode":"standard",)"
            R"("client":"192.0.2.10","client_name":null,"user":"bob","end_user_ip":null,)"
            R"("email":null,"result":"reject","reason":"wrong_password","source":null,)"
            R"("method":null,"transaction":null,"duration_ms":0})");
}

// A user name is whatever the client sent: the line stays one line of valid
// JSON, and what is UTF-8 comes back unchanged.
TEST(AuthRecordTest, UserNamesAreEscapedNeverAltered) {
  // The NUL row gives its length of 6, because a string built from the bare literal would end at
  // the NUL and hold just "nul".
  const std::pair<std::string, std::string> rows[] = {
      {"alice", "alice"},
      {"a\"b\\c", "a\"b\\c"},
      {"two\nlines\r\t", "two\nlines\r\t"},
      {"Zo\xc3\xab \xe2\x82\xac", "Zo\xc3\xab \xe2\x82\xac"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
      // Not UTF-8: the octet becomes U+FFFD rather than breaking the line.
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [user, read_back] : rows) {
    AuthRecord record;
    record.user = user;
    const std::string line = to_json_line(record);
    // Looks for the raw control characters; in the JSON text a newline in the name is a backslash
    // followed by the letter n, which does not match.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    const auto parsed = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(parsed.at("user").get<std::string>(), read_back) << line;
  }
}

}  // namespace
}  // namespace zolmar
