#include "platform/ldap/ldap_filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/ldap/ber.hpp"
#include "platform/ldap/hex.hpp"
#include "platform/ldap/ldap_errors.hpp"

namespace zolmar::platform::ldap {
namespace {

using testing::from_hex;
using testing::to_hex;

std::string ber(const Filter& filter) {
  BerWriter out;
  encode_filter(out, filter);
  return to_hex(out.bytes());
}

TEST(LdapFilterParserTest, ParsesEveryFilterKindToItsEncoding) {
  struct Case {
    const char* text;
    const char* ber_hex;
  };
  const Case cases[] = {
      {"(cn=Babs)", "a30a 0402636e 0404 42616273"},
      {"(cn=)", "a306 0402636e 0400"},
      {"(cn=*)", "8702636e"},
      {"(cn>=b)", "a507 0402636e 040162"},
      {"(cn<=b)", "a607 0402636e 040162"},
      {"(cn~=b)", "a807 0402636e 040162"},
      {"(cn=a*)", "a409 0402636e 3003 800161"},
      {"(cn=*z)", "a409 0402636e 3003 82017a"},
      {"(cn=a*m*n*z)", "a412 0402636e 300c 800161 81016d 81016e 82017a"},
      {"(cn=*m*)", "a409 0402636e 3003 81016d"},
      {"(!(cn=b))", "a209 a307 0402636e 040162"},
      {"(&(a=1)(b=2))", "a010 a306 040161 040131 a306 040162 040132"},
      {"(|(a=1)(!(b=*)))", "a10d a306 040161 040131 a203 870162"},
      {"(cn:caseExactMatch:=Fred)",
       "a91a 810e 636173654578616374 4d61746368 8202636e 8304 46726564"},
      {"(cn:dn:=x)", "a90a 8202636e 830178 8401ff"},
      {"(:dn:2.4.6.8.10:=Dino)", "a915 810a 322e342e362e382e3130 8304 44696e6f 8401ff"},
      {"(sn;lang-en=x)", "a30f 040a736e3b6c616e672d656e 040178"},
      {"(2.5.4.3=x)", "a30c 0407322e352e342e33 040178"},
      // RFC 4515 section 4 examples of escaped values.
      {"(o=Parens R Us \\28for all your parenthetical needs\\29)",
       "a333 04016f 042e"
       "506172656e73205220557320"
       "28"
       "666f7220616c6c20796f757220"
       "706172656e746865746963616c206e65656473"
       "29"},
      {"(cn=*\\2A*)", "a409 0402636e 3003 81012a"},
      {"(filename=C:\\5cMyFile)", "a315 040866696c656e616d65 0409 433a5c4d7946696c65"},
      {"(bin=\\00\\00\\00\\04)", "a30b 0403 62696e 0404 00000004"},
      {"(sn=Lu\\c4\\8di\\c4\\87)", "a30d 0402736e 0407 4c75c48d69c487"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Filter filter = parse_filter(c.text);
    EXPECT_EQ(ber(filter), to_hex(from_hex(c.ber_hex)));
    // The text form parses back to the same structure.
    EXPECT_EQ(parse_filter(filter.to_string()), filter) << filter.to_string();
  }
}

TEST(LdapFilterParserTest, RefusesTextThatIsNotAFilter) {
  const char* cases[] = {
      "",
      "cn=x",           // no parentheses
      "(cn=x",          // unclosed
      "(cn=x))",        // trailing text
      "(cn=x)(sn=y)",   // two filters without an operator
      "()",             // empty
      "(&)",            // empty list
      "(|)",            // empty list
      "(!)",            // nothing negated
      "(!(a=1)(b=2))",  // two negated filters
      "(=x)",           // no attribute
      "(-cn=x)",        // attribute starts badly
      "(c n=x)",        // space in attribute
      "(cn)",           // no operator
      "(cn>x)",         // incomplete operator
      "(cn=a(b)",       // unescaped parenthesis
      "(cn~=a*)",       // wildcard outside equality
      "(cn=a**b)",      // empty substring
      "(cn=\\2)",       // short escape
      "(cn=\\zz)",      // non-hex escape
      "(cn=abc\\)",     // escape at end
      "(:=x)",          // extensible without attribute or rule
      "(cn:dn=x)",      // extensible without ':='
      " (cn=x)",        // leading space
      "(&(a=1)",        // unclosed list
  };
  for (const char* text : cases) {
    EXPECT_THROW(parse_filter(text), LdapFilterError) << text;
  }
  EXPECT_THROW(parse_filter(std::string("(cn=a\0b)", 8)), LdapFilterError);
}

TEST(LdapFilterParserTest, ErrorNamesTheFilterAndPosition) {
  try {
    parse_filter("(&(uid=x)(cn=a(b))");
    FAIL() << "no error";
  } catch (const LdapFilterError& error) {
    EXPECT_STREQ(error.what(),
                 "Invalid LDAP filter \"(&(uid=x)(cn=a(b))\" at position 14: unescaped '(' in a "
                 "value");
    EXPECT_EQ(error.kind(), "LdapFilterError");
  }
}

TEST(LdapFilterParserTest, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep;
  for (int i = 0; i < 10000; ++i)
    deep += "(!";
  deep += "(a=1)";
  for (int i = 0; i < 10000; ++i)
    deep += ")";
  EXPECT_THROW(parse_filter(deep), LdapFilterError);

  std::string nested_ok;
  for (int i = 0; i < 20; ++i)
    nested_ok += "(!";
  nested_ok += "(a=1)";
  for (int i = 0; i < 20; ++i)
    nested_ok += ")";
  EXPECT_NO_THROW(parse_filter(nested_ok));
}

TEST(LdapFilterTest, EqualityBuiltInCodeKeepsSpecialCharactersLiteral) {
  // A user name is an assertion value: its octets go into the equality
  // structure unchanged, so "*" stays a star and never becomes a wildcard.
  const std::string names[] = {"*",          "a*",          "(uid=*)",
                               "x)(|(uid=*", "back\\slash", std::string("nul\0byte", 8)};
  for (const auto& name : names) {
    Filter filter = Filter::equality("uid", name);
    BerWriter expected;
    auto marker = expected.begin(0xA3);
    expected.octet_string("uid");
    expected.octet_string(name);
    expected.end(marker);
    EXPECT_EQ(ber(filter), to_hex(expected.bytes())) << name;
    // Its text form escapes them, and reads back as the same equality match.
    EXPECT_EQ(parse_filter(filter.to_string()), filter) << filter.to_string();
  }
  EXPECT_EQ(Filter::equality("uid", std::string("a*(b)\\\0", 7)).to_string(),
            "(uid=a\\2a\\28b\\29\\5c\\00)");
}

}  // namespace
}  // namespace zolmar::platform::ldap
