/*
 * Tables of texts fix what the boolean converter and the address grammars accept, and what the two
 * normalising functions make of their input. The converter throws on a bad text, the grammar
 * checks return false, and get_ip_from_str and parse_api_host return an empty string. Most rows
 * sit just on one side of a rule, so loosening or tightening a grammar shows up as a single
 * failing row.
 */
#include "common/address_checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions.hpp"
#include "common/simple_type_converter.hpp"

namespace zolmar {
namespace {

// The text arguments are literals on purpose worth keeping: a char pointer converts to bool by
// itself in C++, and then "False" would read as true.
TEST(StrToBoolTest, AcceptsBooleansAndTrueFalseTextsOnly) {
  EXPECT_TRUE(str_to_bool(true));
  EXPECT_FALSE(str_to_bool(false));
  EXPECT_TRUE(str_to_bool("TRUE"));
  EXPECT_TRUE(str_to_bool("true"));
  EXPECT_FALSE(str_to_bool("False"));
  // Nothing is trimmed or abbreviated, and neither digits nor an empty text count as a boolean.
  for (const char* bad : {"yes", "0", "1", "", " true", "false ", "t"}) {
    EXPECT_THROW(str_to_bool(bad), ValueError) << '"' << bad << '"';
  }
}

struct CheckCase {
  const char* text;
  bool ip;
  bool domain;
  bool url;
  bool email;
};

// One row per text: what each grammar says about it.
TEST(AddressChecksTest, GrammarsAcceptAndReject) {
  // No row is true in more than one column, so the four grammars stay apart: a bare address is not
  // a domain, and a host is not a URL. A name without a dot, such as localhost, fails as a domain
  // and in an email address but passes as the host of a URL. Port 65536 is one above the highest
  // possible port, and the scheme must be lower-case http or https.
  const CheckCase cases[] = {
      // text                         ip     domain url    email
      {"192.0.2.7", true, false, false, false},
      {"0.0.0.0", true, false, false, false},
      {"255.255.255.255", true, false, false, false},
      {"192.0.2.300", false, false, false, false},
      {"192.0.2", false, false, false, false},
      {"192.0.2.7.1", false, false, false, false},
      {"192.0.2.07", false, false, false, false},  // leading zero
      {"192.0.2.", false, false, false, false},
      {" 192.0.2.7", false, false, false, false},
      {"192.0.2.7:1645", false, false, false, false},
      {"fe80::1", false, false, false, false},
      {"::1", false, false, false, false},
      {"", false, false, false, false},
      {"example.com", false, true, false, false},
      {"api-eu.Example.co.uk", false, true, false, false},
      {"xn--bcher-kva.example", false, true, false, false},
      {"localhost", false, false, false, false},
      {"-bad.example.com", false, false, false, false},
      {"bad-.example.com", false, false, false, false},
      {"under_score.example.com", false, false, false, false},
      {"example..com", false, false, false, false},
      {"example.com.", false, false, false, false},
      {"https://api.example.com", false, false, true, false},
      {"http://127.0.0.1:8080", false, false, true, false},
      {"http://localhost:3000/", false, false, true, false},
      {"https://api.example.com/v1/path?x=1#f", false, false, true, false},
      {"https://api.example.com//", false, false, true, false},
      {"https://api.example.com:65536", false, false, false, false},
      {"https://api.example.com:", false, false, false, false},
      {"https://user:pw@api.example.com", false, false, false, false},
      {"https://api.example.com/a b", false, false, false, false},
      {"ftp://files.example.com", false, false, false, false},
      {"HTTPS://api.example.com", false, false, false, false},
      {"https://", false, false, false, false},
      {"https://[2001:db8::5]:8443/v1", false, false, true, false},
      {"https://[2001:db8::5", false, false, false, false},
      {"https://2001:db8::5", false, false, false, false},
      {"user@example.com", false, false, false, true},
      {"first.last+tag@mail.example.org", false, false, false, true},
      {"o'brien@example.com", false, false, false, true},
      {"user@localhost", false, false, false, false},
      {"user@192.0.2.7", false, false, false, false},
      {".user@example.com", false, false, false, false},
      {"user.@example.com", false, false, false, false},
      {"us..er@example.com", false, false, false, false},
      {"user@@example.com", false, false, false, false},
      {"a@b@example.com", false, false, false, false},
      {"@example.com", false, false, false, false},
      {"user@", false, false, false, false},
      {"user name@example.com", false, false, false, false},
      {"jdoe", false, false, false, false},
  };
  for (const auto& c : cases) {
    // Names the text in every failure below, since the five checks share one loop.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_ip_valid(c.text), c.ip);
    EXPECT_EQ(is_domain_valid(c.text), c.domain);
    EXPECT_EQ(is_url_valid(c.text), c.url);
    EXPECT_EQ(is_valid_email_address(c.text), c.email);
    EXPECT_EQ(is_host_valid(c.text), c.ip || c.domain || c.url || is_ipv6_valid(c.text));
  }
  for (const char* v6 : {"fe80::1", "::1", "2001:db8::5"})
    EXPECT_TRUE(is_ipv6_valid(v6)) << v6;
  // Only the plain hexadecimal form counts: a zone suffix, an embedded IPv4 address and brackets
  // are each refused, and g is not a hexadecimal digit.
  for (const char* not_v6 :
       {"fe80::1%eth0", "::ffff:192.0.2.7", "[::1]", "192.0.2.7", "2001:db8::g"})
    EXPECT_FALSE(is_ipv6_valid(not_v6)) << not_v6;
}

TEST(AddressChecksTest, LengthLimits) {
  // 63 characters is the longest DNS label, so adding one more "a" below must turn the answer.
  const std::string label63(63, 'a');
  EXPECT_TRUE(is_domain_valid(label63 + ".com"));
  EXPECT_FALSE(is_domain_valid(label63 + "a.com"));
  // The part before the @ may have 64 characters; 65 is the first length refused.
  EXPECT_TRUE(is_valid_email_address(std::string(64, 'u') + "@example.com"));
  EXPECT_FALSE(is_valid_email_address(std::string(65, 'u') + "@example.com"));
  std::string long_domain;
  // Every label is within its own limit here, so only the total length can be the reason for the
  // refusal.
  for (int i = 0; i < 4; ++i)
    long_domain += label63 + ".";
  long_domain += "com";  // 4*64 + 3 = 259 characters
  EXPECT_FALSE(is_domain_valid(long_domain));
}

TEST(AddressChecksTest, GetIpFromStr) {
  // A port is cut off only where it cannot be mistaken: after an IPv4 address or after a closing
  // bracket. fe80::1 therefore comes back whole instead of losing its last group. After the
  // bracket only a port may follow, and a host name or a bad address gives an empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:1645", "192.0.2.7"}, {"192.0.2.7", "192.0.2.7"},
      {"192.0.2.7:", "192.0.2.7"},     {"", ""},
      {"fe80::1", "fe80::1"},          {"[2001:db8::7]:1645", "2001:db8::7"},
      {"[2001:db8::7]x", ""},          {"[2001:db8::7", ""},
      {"host.example.com", ""},        {"192.0.2.300:1645", ""},
  };
  for (const auto& [text, ip] : cases)
    EXPECT_EQ(get_ip_from_str(text), ip) << text;
  // Called without an argument it behaves as for an empty text.
  EXPECT_EQ(get_ip_from_str(), "");
}

TEST(AddressChecksTest, ParseApiHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/", ""},
      {"192.0.2.10", "https://192.0.2.10"},
      {"192.0.2.10/", "https://192.0.2.10"},
      {"2001:db8::10", "https://[2001:db8::10]"},
      {"api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com//", "https://api.example.com/"},  // only one slash dropped
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://api.example.com/v2", "https://api.example.com/v2"},
      {"192.0.2.300", ""},
      {"not a host", ""},
      {"api.example.com:8443", ""},  // a port needs the scheme
  };
  for (const auto& [text, stored] : cases)
    EXPECT_EQ(parse_api_host(text), stored) << text;
}

}  // namespace
}  // namespace zolmar
