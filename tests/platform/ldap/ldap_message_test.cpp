/*
 * Pins the LDAP message encoding and decoding to exact octets. Requests are compared as hex with
 * captured client traffic and with hand-assembled encodings, while responses written as hex are
 * decoded and their fields checked. The refusal tests then cut a good entry at each length and
 * feed in messages with one defect each, expecting LdapProtocolError every time. No socket is
 * involved, so a failure here points at the encoding itself and not at the connection.
 */
#include "platform/ldap/ldap_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/ldap/ber.hpp"
#include "platform/ldap/hex.hpp"
#include "platform/ldap/ldap_errors.hpp"

namespace zolmar::platform::ldap {
namespace {

using testing::from_hex;
using testing::to_hex;

// Requests as ldapsearch (OpenLDAP 2.5) put them on the wire, captured with
// `ldapsearch -x -D cn=admin,dc=example,dc=com -w secret -b dc=example,dc=com
// -s sub -z 2 "(&(objectClass=inetOrgPerson)(uid=a\2ab))" mail uid`.
constexpr const char* CAPTURED_BIND =
    "302c0201016027020103041a636e3d61646d696e2c64633d6578616d706c652c64633d636f6d8006736563726574";
constexpr const char* CAPTURED_SEARCH =
    "3060020102635b041164633d6578616d706c652c64633d636f6d0a01020a0100020102020100010100a02aa31c04"
    "0b6f626a656374436c617373040d696e65744f7267506572736f6ea30a04037569640403612a62300b04046d6169"
    "6c0403756964";
constexpr const char* CAPTURED_UNBIND = "30050201034200";

TEST(LdapRequestEncodingTest, MatchesWhatAReferenceClientSends) {
  // The ids 1, 2 and 3 follow the captured session, in which the bind, the search and the unbind
  // were sent in that order.
  EXPECT_EQ(to_hex(encode_bind_request(1, "cn=admin,dc=example,dc=com", "secret")), CAPTURED_BIND);

  // The alias, time limit and types-only fields are left alone, so the comparison also pins their
  // defaults to what the captured client sent.
  SearchRequest search;
  search.base_dn = "dc=example,dc=com";
  search.scope = SearchScope::whole_subtree;
  search.size_limit = 2;
  // The order of the filters and of the attributes shows in the octets and must match the command
  // line. The star is passed as it is, since equality() takes a literal value where the command
  // line needed the escape \2a.
  search.filter = Filter::all_of(
      {Filter::equality("objectClass", "inetOrgPerson"), Filter::equality("uid", "a*b")});
  search.attributes = {"mail", "uid"};
  EXPECT_EQ(to_hex(encode_search_request(2, search)), CAPTURED_SEARCH);

  EXPECT_EQ(to_hex(encode_unbind_request(3)), CAPTURED_UNBIND);
}

TEST(LdapRequestEncodingTest, CarriesEverySearchParameterAndTheStartTlsName) {
  // Anonymous bind: the well-known 14 octets.
  EXPECT_EQ(to_hex(encode_bind_request(1, "", "")), "300c020101600702010304008000");

  // Each field differs here from the captured search, so a field that was ignored or swapped with
  // another would show.
  SearchRequest search;
  search.base_dn = "o=x";
  search.scope = SearchScope::single_level;
  search.deref_aliases = DerefAliases::always;
  search.size_limit = 300;
  search.time_limit = 7;
  search.types_only = true;
  search.filter = Filter::present("cn");
  // 128 takes two octets because 0x80 alone would read as -128, and 300 is 0x012c. The operation's
  // parts add up to 5 + 3 + 3 + 4 + 3 + 3 + 4 + 2 = 27, which is 0x1b; with its own two header
  // octets and the four of the id that makes 33, or 0x21.
  EXPECT_EQ(to_hex(encode_search_request(128, search)),
            "3021"
            "02020080"    // messageID 128
            "631b"        // SearchRequest
            "04036f3d78"  // baseObject "o=x"
            "0a0101"      // singleLevel
            "0a0103"      // derefAlways
            "0202012c"    // sizeLimit 300
            "020107"      // timeLimit 7
            "0101ff"      // typesOnly
            "8702636e"    // (cn=*)
            "3000");      // no attributes: all user attributes

  EXPECT_EQ(to_hex(encode_extended_request(1, START_TLS_OID)),
            "301d02010177188016" + to_hex("1.3.6.1.4.1.1466.20037"));
}

// Server messages used by the decoding tests.
const std::string ENTRY = from_hex(
    "3041 020105 643c"
    "0414 7569643d616c6963652c64633d6578616d706c65"    // "uid=alice,dc=example"
    "3024"                                             // attributes
    "300f 0404 6d61696c 3107 0405 6140782e79"          // mail: a@x.y
    "3011 0403 756964 310a 0405 616c696365 0401 41");  // uid: alice, A

TEST(LdapResponseDecodingTest, ReadsEntriesWithTheirAttributes) {
  auto message = decode_server_message(ENTRY);
  EXPECT_EQ(message.message_id, 5);
  // std::get throws if the decoder chose another kind of message, which fails the test. The
  // reference points into message, so message has to stay a named variable.
  const auto& entry = std::get<SearchResultEntry>(message.operation).entry;
  EXPECT_EQ(entry.dn, "uid=alice,dc=example");
  // Fatal on purpose, as the next line dereferences the result. The attribute was sent as "mail",
  // so finding "MAIL" shows that the lookup ignores case.
  ASSERT_NE(entry.find("MAIL"), nullptr);
  EXPECT_EQ(*entry.find("MAIL"), std::vector<std::string>{"a@x.y"});
  EXPECT_EQ(*entry.find("uid"), (std::vector<std::string>{"alice", "A"}));
  EXPECT_EQ(entry.find("cn"), nullptr);
}

TEST(LdapResponseDecodingTest, ReadsResultsReferencesAndExtendedResponses) {
  // BindResponse invalidCredentials with a diagnostic message.
  auto bind = decode_server_message(from_hex("3012 020107 610d 0a0131 0400 0406 6e6f7065 2121"));
  EXPECT_EQ(bind.message_id, 7);
  const auto& bind_result = std::get<BindResponse>(bind.operation).result;
  EXPECT_EQ(bind_result.result_code, result_code::INVALID_CREDENTIALS);
  EXPECT_EQ(bind_result.diagnostic_message, "nope!!");

  // SearchResultDone referral with matchedDN and one referral URI, followed
  // by a controls element that the client skips.
  auto done = decode_server_message(
      from_hex("301e 020102 6515 0a010a 0403 6f3d78 0400 a309 0407 6c6461703a2f2f a002 3000"));
  const auto& done_result = std::get<SearchResultDone>(done.operation).result;
  EXPECT_EQ(done_result.result_code, result_code::REFERRAL);
  EXPECT_EQ(done_result.matched_dn, "o=x");
  EXPECT_EQ(done_result.referral, std::vector<std::string>{"ldap://"});

  auto reference = decode_server_message(from_hex("300c 020102 7307 0405 6c6461703a"));
  EXPECT_EQ(std::get<SearchResultReference>(reference.operation).uris,
            std::vector<std::string>{"ldap:"});

  // StartTLS response echoing the operation's name.
  std::string oid(START_TLS_OID);
  // The last header announces 0x16, or 22, octets, which is the length of the OID appended as
  // text.
  auto extended = decode_server_message(from_hex("3024 020101 781f 0a0100 0400 0400 8a16") + oid);
  const auto& response = std::get<ExtendedResponse>(extended.operation);
  EXPECT_TRUE(response.result.ok());
  EXPECT_EQ(response.name, oid);
  // A missing response value must come out as nullopt and not as an empty string.
  EXPECT_EQ(response.value, std::nullopt);
}

TEST(LdapResponseDecodingTest, EveryTruncationOfAGoodMessageIsRefused) {
  // Stops one short of the full 67 octets, so the sizes tried are 0 to 66 and the intact message
  // is left out.
  for (std::size_t size = 0; size < ENTRY.size(); ++size) {
    EXPECT_THROW(decode_server_message(ENTRY.substr(0, size)), LdapProtocolError) << size;
  }
}

TEST(LdapResponseDecodingTest, RefusesMessagesOfTheWrongShape) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // The lengths add up wherever the length is not itself the defect, so a refusal comes from the
  // rule the case names. Keep it so when adding cases, or a wrong length may hide a missing check.
  const Case cases[] = {
      {"trailing bytes after the message", "300c020101 6107 0a0100 0400 0400 00"},
      {"negative message id", "300c0201ff 6107 0a0100 0400 0400"},
      {"request instead of a response", "30050201014200"},
      {"bind response without diagnostic message", "300a0201016105 0a0100 0400"},
      {"result code as INTEGER", "300c020101 6107 020100 0400 0400"},
      {"inner length longer than the operation", "300c020101 6107 0a0100 0400 0405"},
      {"unknown element after the result", "300e020101 6109 0a0100 0400 0400 0400"},
      {"attribute values not in a SET", "3015020101 6410 0400 300c 300a 0401 61 3005 0403 616263"},
      {"empty search result reference", "30050201017300"},
      {"controls of the wrong tag", "300e020101 6107 0a0100 0400 0400 3000"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(decode_server_message(from_hex(c.hex)), LdapProtocolError) << c.name;
  }
}

}  // namespace
}  // namespace zolmar::platform::ldap
