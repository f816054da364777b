/*
 * Checks the RADIUS codec against published exchanges, OpenSSL's HMAC and hand-built datagrams.
 * Octets go through decode into a Packet, are read there by attribute name, and leave again
 * through encode_request or encode_reply; comparing whole datagrams shows a difference in any
 * octet. hide_password and the encoders take the authenticator and secret from the Packet, so
 * these must be set before a password is hidden or a datagram is built. Replies to a decoded
 * request come from create_reply and are verified against that request's authenticator. Refused
 * input sits in tables that pair a value with the outcome or message it must give.
 */
#include "platform/radius/packet_codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/radius/radius_test_support.hpp"

namespace zolmar::platform::radius {
namespace {

using testing::attribute;
using testing::datagram;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::hex;
using testing::project_dictionary;
using testing::to_hex;

// Shared by the published examples below. The negative checks use "xyzzy5462", which differs in
// the last digit only, so they fail because of the secret and nothing else.
const std::string RFC_SECRET = "xyzzy5461";

// RFC 2865 section 7.1: "nemo" with password "arctangent" from 192.168.1.16
// port 3, and the Access-Accept.
const std::string RFC_7_1_REQUEST =
    hex("01 00 00 38 0f 40 3f 94 73 97 80 57 bd 83 d5 cb 98 f4 22 7a 01 06 6e 65 6d 6f 02 12 0d be "
        "70 8d"
        "93 d4 13 ce 31 96 e4 3f 78 2a 0a ee 04 06 c0 a8 01 10 05 06 00 00 00 03");
// 38 octets (0x26): a 20-octet header and three attributes of 6 octets each. The octet positions
// changed in ResponseAuthenticatorCheckFailsOnAnyChange rely on this layout.
const std::string RFC_7_1_ACCEPT =
    hex("02 00 00 26 86 fe 22 0e 76 24 ba 2a 10 05 f6 bf 9b 55 e0 b2 06 06 00 00 00 01 0f 06 00 00 "
        "00 00"
        "0e 06 c0 a8 01 03");
// RFC 2865 section 7.2: "flopsy" with CHAP, and the Access-Accept.
const std::string RFC_7_2_REQUEST =
    hex("01 01 00 47 2a ee 86 f0 8d 0d 55 96 9c a5 97 8e 0d 33 67 a2 01 08 66 6c 6f 70 73 79 03 13 "
        "16 e9"
        "75 57 c3 16 18 58 95 f2 93 ff 63 44 07 72 75 04 06 c0 a8 01 10 05 06 00 00 00 14 06 06 00 "
        "00 00"
        "02 07 06 00 00 00 01");
// 56 octets (0x38): the 20-octet header and six attributes of 6 octets each, in the order in which
// the test adds them.
const std::string RFC_7_2_ACCEPT =
    hex("02 01 00 38 15 ef bc 7d ab 26 cf a3 dc 34 d9 c0 3c 86 01 a4 06 06 00 00 00 02 07 06 00 00 "
        "00 01"
        "08 06 ff ff ff fe 0a 06 00 00 00 02 0d 06 00 00 00 01 0c 06 00 00 05 dc");
// RFC 5997 section 6: a Status-Server signed with a Message-Authenticator,
// and the Access-Accept that answers it.
const std::string RFC_5997_STATUS_SERVER =
    hex("0c da 00 26 8a 54 f4 68 6f b3 94 c5 28 66 e3 02 18 5d 06 23 50 12 5a 66 5e 2e 1e 84 11 f3"
        "e2 43 82 20 97 c8 4f a3");
// Just a header: the declared length 0x14 is 20, so the reply carries no attributes and no
// Message-Authenticator.
const std::string RFC_5997_ACCEPT =
    hex("02 da 00 14 ef 0d 55 2a 4b f2 d6 93 ec 2b 6f e8 b5 41 1d 66");

// Gives the values of one attribute in packet order as text, whatever their type. A name the
// packet does not hold gives an empty vector, so ElementsAre reports a missing attribute instead
// of the test crashing.
std::vector<std::string> texts(const Packet& packet, std::string_view name) {
  std::vector<std::string> result;
  for (const auto& value : packet.values(name))
    result.push_back(value.text());
  return result;
}

TEST(RfcExchangeTest, PasswordExampleDecodesAndIsRebuiltOctetForOctet) {
  Packet request = decode(RFC_7_1_REQUEST, RFC_SECRET, project_dictionary());
  EXPECT_EQ(request.code(), ACCESS_REQUEST);
  EXPECT_EQ(request.identifier(), 0);
  EXPECT_THAT(request.names(),
              ElementsAre("User-Name", "User-Password", "NAS-IP-Address", "NAS-Port"));
  EXPECT_THAT(texts(request, "User-Name"), ElementsAre("nemo"));
  EXPECT_THAT(texts(request, "NAS-IP-Address"), ElementsAre("192.168.1.16"));
  EXPECT_THAT(texts(request, "NAS-Port"), ElementsAre("3"));
  // Recovery needs the Request Authenticator and secret that decode stored in the packet; the
  // attribute itself holds only the 16 hidden octets.
  EXPECT_EQ(recover_password(request, request.values("User-Password").at(0).octets()),
            "arctangent");

  // Takes over the published authenticator rather than a random one. The hidden password depends
  // on it, so any other value would change the User-Password octets as well as the header.
  Packet rebuilt(project_dictionary(), ACCESS_REQUEST, 0, request.authenticator(), RFC_SECRET);
  rebuilt.add("User-Name", "nemo");
  rebuilt.add("User-Password", hide_password(rebuilt, "arctangent"));
  rebuilt.add("NAS-IP-Address", "192.168.1.16");
  rebuilt.add("NAS-Port", "3");
  // The false leaves out the Message-Authenticator, which encode_request otherwise adds. The
  // published request has none, and 18 more octets would break the comparison.
  EXPECT_EQ(to_hex(encode_request(rebuilt, false)), to_hex(RFC_7_1_REQUEST));

  // The reply takes its identifier, secret and the authenticator to answer from the request. Names
  // given as values become numbers on the wire: "Login-User" is sent as 1 and "Telnet" as 0.
  Packet accept = create_reply(request, ACCESS_ACCEPT);
  accept.add("Service-Type", "Login-User");
  accept.add("Login-Service", "Telnet");
  accept.add("Login-IP-Host", "192.168.1.3");
  EXPECT_EQ(to_hex(encode_reply(accept, false)), to_hex(RFC_7_1_ACCEPT));
  EXPECT_TRUE(verify_response_authenticator(RFC_7_1_ACCEPT, request.authenticator(), RFC_SECRET));
}

TEST(RfcExchangeTest, ChapExampleDecodesAndItsAcceptIsRebuiltOctetForOctet) {
  Packet request = decode(RFC_7_2_REQUEST, RFC_SECRET, project_dictionary());
  EXPECT_EQ(request.identifier(), 1);
  EXPECT_THAT(texts(request, "User-Name"), ElementsAre("flopsy"));
  ASSERT_EQ(request.values("CHAP-Password").size(), 1u);
  // 17 octets: the CHAP identifier 0x16 and the 16-octet response. The attribute's length octet
  // 0x13 is 19 because it also counts type and length.
  EXPECT_EQ(to_hex(request.values("CHAP-Password")[0].octets()),
            "16e97557c316185895f293ff6344077275");
  EXPECT_THAT(texts(request, "NAS-Port"), ElementsAre("20"));
  // text() gives the number of an enumerated value, not its name: "2" here, although the reply
  // below may be given the same value as "Framed-User".
  EXPECT_THAT(texts(request, "Service-Type"), ElementsAre("2"));
  EXPECT_THAT(texts(request, "Framed-Protocol"), ElementsAre("1"));

  // Called without a code, create_reply makes an Access-Accept; the expected datagram starts with
  // 02.
  Packet accept = create_reply(request);
  accept.add("Service-Type", "Framed-User");
  accept.add("Framed-Protocol", "PPP");
  accept.add("Framed-IP-Address", "255.255.255.254");
  // An enumerated attribute takes a plain number as well as a name, so both forms are mixed here
  // on purpose of coverage: this one is encoded as 00 00 00 02.
  accept.add("Framed-Routing", "2");
  accept.add("Framed-Compression", "Van-Jacobson-TCP-IP");
  accept.add("Framed-MTU", "1500");
  EXPECT_EQ(to_hex(encode_reply(accept, false)), to_hex(RFC_7_2_ACCEPT));
}

TEST(RfcExchangeTest, ResponseAuthenticatorCheckFailsOnAnyChange) {
  Packet request = decode(RFC_7_1_REQUEST, RFC_SECRET, project_dictionary());
  EXPECT_FALSE(verify_response_authenticator(RFC_7_1_ACCEPT, request.authenticator(), "xyzzy5462"));
  // Covers each region the authenticator protects: code (0), identifier (1), first and last octet
  // of the authenticator itself (4 and 19), and the last octets of the first and last attribute
  // values (25 and 37).
  for (std::size_t at : {0u, 1u, 4u, 19u, 25u, 37u}) {
    std::string changed = RFC_7_1_ACCEPT;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_FALSE(verify_response_authenticator(changed, request.authenticator(), RFC_SECRET))
        << "octet " << at;
  }
  Authenticator other = request.authenticator();
  // The response is bound to one request: with a single bit changed in the request's
  // authenticator, the untouched reply no longer verifies.
  other[15] ^= 1;
  EXPECT_FALSE(verify_response_authenticator(RFC_7_1_ACCEPT, other, RFC_SECRET));
  // Cut to 30 octets while the header still declares 38. The check must answer false here, not
  // throw or read past the end.
  EXPECT_FALSE(verify_response_authenticator(RFC_7_1_ACCEPT.substr(0, 30), request.authenticator(),
                                             RFC_SECRET));
}

TEST(MessageAuthenticatorTest, PublishedStatusServerExampleVerifies) {
  // With no third argument the check uses the authenticator found in the datagram, which is right
  // for a request. Replies need the request's authenticator passed in.
  EXPECT_EQ(check_message_authenticator(RFC_5997_STATUS_SERVER, RFC_SECRET),
            MessageAuthenticatorCheck::valid);
  EXPECT_EQ(check_message_authenticator(RFC_5997_STATUS_SERVER, "xyzzy5462"),
            MessageAuthenticatorCheck::invalid);
  // The value of the only attribute fills octets 22 to 37, after 20 of header and 2 of type and
  // length. The positions hit the identifier, the authenticator and both ends of that value.
  for (std::size_t at : {1u, 5u, 22u, 37u}) {
    std::string changed = RFC_5997_STATUS_SERVER;
    changed[at] = static_cast<char>(changed[at] ^ 0x80);
    EXPECT_EQ(check_message_authenticator(changed, RFC_SECRET), MessageAuthenticatorCheck::invalid)
        << "octet " << at;
  }
  // The unsigned reply of the example is rebuilt exactly.
  Packet status = decode(RFC_5997_STATUS_SERVER, RFC_SECRET, project_dictionary());
  EXPECT_EQ(to_hex(encode_reply(create_reply(status, ACCESS_ACCEPT), false)),
            to_hex(RFC_5997_ACCEPT));
  // Signing the request ourselves gives the published octets.
  Packet again(project_dictionary(), STATUS_SERVER, 0xda, status.authenticator(), RFC_SECRET);
  // Signing is on by default. The result can match the published octets only if the identifier
  // 0xda, the authenticator and the secret are the same, since the signature covers the whole
  // datagram.
  EXPECT_EQ(to_hex(encode_request(again)), to_hex(RFC_5997_STATUS_SERVER));
}

TEST(MessageAuthenticatorTest, AgreesWithOpenSslHmacForShortAndLongSecrets) {
  // HMAC-MD5 pads a key of up to 64 octets and hashes a longer one first. Sizes 64 and 65 sit on
  // either side of that limit.
  for (std::size_t secret_size : {1u, 9u, 64u, 65u, 200u}) {
    const std::string secret(secret_size, 'k');
    Packet request(project_dictionary(), ACCESS_REQUEST, 3, random_authenticator(), secret);
    request.add("User-Name", "mac");
    std::string wire = encode_request(request);
    // 0x50 is type 80, Message-Authenticator, and 0x12 its length of 18: two octets of header and
    // 16 of value. The offsets below hold only while this attribute comes first.
    ASSERT_EQ(to_hex(wire.substr(20, 2)), "5012");
    std::string zeroed = wire;
    // The signature is computed over the datagram with its own 16 octets set to zero, so octets 22
    // to 37 are cleared before OpenSSL gets the same input.
    std::fill(zeroed.begin() + 22, zeroed.begin() + 38, '\0');
    unsigned char mac[16];
    unsigned int size = 0;
    HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(zeroed.data()), zeroed.size(), mac, &size);
    EXPECT_EQ(to_hex(wire.substr(22, 16)),
              to_hex(std::string_view(reinterpret_cast<const char*>(mac), 16)))
        << secret_size;
    EXPECT_EQ(check_message_authenticator(wire, secret), MessageAuthenticatorCheck::valid);
  }
}

TEST(MessageAuthenticatorTest, ReplyIsSignedFirstWithTheRequestAuthenticator) {
  Packet request = decode(RFC_7_1_REQUEST, RFC_SECRET, project_dictionary());
  Packet reply = create_reply(request, ACCESS_CHALLENGE);
  reply.add("Reply-Message", "Enter your code");
  // The explicit size is needed because the value starts with a NUL; built from the bare literal,
  // the string would be empty.
  reply.add("State", std::string("\x00\x01", 2));
  const std::string wire = encode_reply(reply);
  ASSERT_GE(wire.size(), 38u);
  EXPECT_EQ(to_hex(wire.substr(20, 2)), "5012");  // first attribute: Message-Authenticator
  EXPECT_EQ(check_message_authenticator(wire, RFC_SECRET, request.authenticator()),
            MessageAuthenticatorCheck::valid);
  // Computed over the Request Authenticator, not the Response Authenticator
  // the datagram ends up carrying.
  EXPECT_EQ(check_message_authenticator(wire, RFC_SECRET), MessageAuthenticatorCheck::invalid);
  // The Response Authenticator also covers the attributes, so it has to be computed after the
  // Message-Authenticator is filled in. The other order would make this check fail.
  EXPECT_TRUE(verify_response_authenticator(wire, request.authenticator(), RFC_SECRET));

  // A reply that arrived signed by another secret is signed anew, still first.
  Packet relayed = decode(wire, "upstream-secret", project_dictionary());
  // The decoded reply carries the Response Authenticator from the wire. The Request Authenticator
  // has to be put back before encoding, because both signatures of a reply are computed from it.
  relayed.set_authenticator(request.authenticator());
  relayed.set_secret("listener-secret");
  const std::string resigned = encode_reply(relayed);
  EXPECT_EQ(check_message_authenticator(resigned, "listener-secret", request.authenticator()),
            MessageAuthenticatorCheck::valid);
  EXPECT_EQ(to_hex(resigned.substr(20, 2)), "5012");
  // Counts the octet 0x50 in the whole datagram to show that the old Message-Authenticator was
  // replaced, not kept beside the new one. This works because the inputs are fixed; changing a
  // text or secret here may bring another 0x50 into the computed octets.
  EXPECT_EQ(std::count(resigned.begin(), resigned.end(), '\x50'), 1);
}

TEST(MessageAuthenticatorTest, AbsentMalformedOrRepeatedAttributeIsReported) {
  const std::string zero_mac = attribute(80, std::string(16, '\0'));
  struct Case {
    const char* name;
    std::string wire;
    MessageAuthenticatorCheck expected;
  };
  // Only a well-formed datagram without the attribute is "absent"; whatever is malformed counts as
  // "invalid". The truncated case has 30 of 38 octets, and the last one ends in an attribute that
  // claims 9 octets where 2 remain.
  for (const auto& c : std::initializer_list<Case>{
           {"absent", datagram(1, attribute(1, "bob")), MessageAuthenticatorCheck::absent},
           {"short value", datagram(1, attribute(80, std::string(15, '\0'))),
            MessageAuthenticatorCheck::invalid},
           {"twice", datagram(1, zero_mac + zero_mac), MessageAuthenticatorCheck::invalid},
           {"unsigned zeros", datagram(1, zero_mac), MessageAuthenticatorCheck::invalid},
           {"truncated datagram", datagram(1, zero_mac).substr(0, 30),
            MessageAuthenticatorCheck::invalid},
           {"attribute past end", datagram(1, zero_mac + "\x01\x09"),
            MessageAuthenticatorCheck::invalid},
       }) {
    EXPECT_EQ(check_message_authenticator(c.wire, "s"), c.expected) << c.name;
  }
}

TEST(DecodeTest, MalformedDatagramsAreRefusedWithAReason) {
  // Vendor id 0x0000e377, which is the 58231 that appears in the messages and in generated
  // attribute names.
  const std::string zolmar_vendor = hex("00 00 e3 77");
  struct Case {
    const char* name;
    std::string wire;
    const char* reason;
  };
  // The optional third argument of datagram() sets the declared length. The sizes sit next to the
  // limits: 20 + 4077 is 4097, one above the maximum, and "bob" makes 25 octets where 30 are
  // declared. A length of 0 or 1 cannot cover an attribute's own type and length octets. Literals
  // such as "\x01\x08" "ab" are split so that the letters are not read as part of the hex escape.
  for (const auto& c : std::initializer_list<Case>{
           {"empty", "", "shorter than the 20-octet header"},
           {"truncated header", datagram(1, "").substr(0, 19), "shorter than the 20-octet header"},
           {"declared below header", datagram(1, "", 19), "declared length 19"},
           {"declared above maximum", datagram(1, std::string(4077, 'x'), 4097),
            "declared length 4097"},
           {"oversized datagram", datagram(1, std::string(4980, 'x'), 5000),
            "declared length 5000"},
           {"shorter than declared", datagram(1, attribute(1, "bob"), 30),
            "shorter than its declared length 30"},
           {"attribute length 0", datagram(1, attribute(1, "bob") + std::string("\x01\x00", 2)),
            "has length 0, below 2"},
           {"attribute length 1", datagram(1, std::string("\x18\x01\x00\x00", 4)),
            "has length 1, below 2"},
           {"attribute past the end",
            datagram(1, std::string("\x01\x08"
                                    "ab")),
            "runs past the end of the packet"},
           {"lone type octet", datagram(1, "\x01"), "cut off by the end of the packet"},
           {"integer of 5 octets", datagram(1, attribute(5, std::string(5, '\0'))),
            "NAS-Port value of 5 octets, expected 4"},
           {"empty integer", datagram(1, attribute(5, "")), "NAS-Port value of 0 octets"},
           {"address of 3 octets", datagram(1, attribute(4, std::string("\x0a\x00\x01", 3))),
            "NAS-IP-Address value of 3 octets"},
           {"date of 8 octets", datagram(1, attribute(55, std::string(8, '\0'))),
            "Event-Timestamp value of 8 octets"},
           {"vendor-specific without data", datagram(1, attribute(26, zolmar_vendor)),
            "fewer than a vendor id"},
           {"vendor-specific of 2 octets", datagram(1, attribute(26, "ab")),
            "fewer than a vendor id"},
           {"sub-attribute past its VSA",
            datagram(1, attribute(26, zolmar_vendor + "\x01\x05"
                                                      "ab")),
            "runs past its Vendor-Specific attribute (vendor 58231)"},
           {"sub-attribute length 1",
            datagram(1, attribute(26, zolmar_vendor + "\x01\x01"
                                                      "a")),
            "has length 1, below 2"},
           {"sub-attribute length 0 then more",
            datagram(1, attribute(26, zolmar_vendor + std::string("\x01\x00", 2) + "zz")),
            "has length 0, below 2"},
           {"sub-attribute header cut",
            datagram(1, attribute(26, zolmar_vendor + attribute(1, "a@b") + "\x01")),
            "cut off by its Vendor-Specific attribute"},
       }) {
    SCOPED_TRACE(c.name);
    // Caught by hand because kind() is checked along with the message. Any other exception type
    // escapes and fails the test.
    try {
      decode(c.wire, "s", project_dictionary());
      ADD_FAILURE() << "decoded";
    } catch (const PacketError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
      EXPECT_EQ(error.kind(), "PacketError");
    }
  }
}

TEST(DecodeTest, LegalOddInputIsKept) {
  // The declared length covers 25 octets; what follows it in the datagram is ignored, not parsed
  // as attributes and not refused.
  const std::string padded = datagram(1, attribute(1, "bob")) + "trailing junk";
  Packet packet = decode(padded, "s", project_dictionary());
  EXPECT_THAT(texts(packet, "User-Name"), ElementsAre("bob"));

  // An empty State is legal and must reach the handler as one empty value.
  Packet empty_state =
      decode(datagram(1, attribute(24, "") + attribute(1, "")), "s", project_dictionary());
  ASSERT_EQ(empty_state.values("State").size(), 1u);
  EXPECT_EQ(empty_state.values("State")[0].octets(), "");
  EXPECT_THAT(texts(empty_state, "User-Name"), ElementsAre(""));

  // The largest legal packet.
  std::string big;
  // 4096 less the header leaves 4076 octets. Fifteen full attributes of 255 take 3825, and the
  // last one fills the remaining 251 with 249 octets of value.
  while (big.size() + 255 <= 4076)
    big += attribute(33, std::string(253, 'p'));
  big += attribute(33, std::string(4076 - big.size() - 2, 'q'));
  Packet largest = decode(datagram(1, big), "s", project_dictionary());
  EXPECT_EQ(encode_request(largest, false), datagram(1, big));
}

TEST(DecodeTest, UnknownAttributesAndVendorsAreKeptAndSentOnUnchanged) {
  // Vendor 311 (0x137) is not in the dictionary, so its attribute stays whole under
  // "Vendor-Specific", vendor id included. For a known vendor the sub-attribute is unpacked, and
  // one with an unknown number gets a generated name.
  const std::string other_vendor = hex("00 00 01 37") + attribute(9, "\x01\x02\x03");
  const std::string zolmar_unknown = hex("00 00 e3 77") + attribute(77, "zz");
  const std::string attributes =
      attribute(1, "bob") + attribute(200, std::string("\xff\x00\x01", 3)) +
      attribute(26, other_vendor) + attribute(26, zolmar_unknown) +
      attribute(26, hex("00 00 e3 77") + attribute(1, "bob@example.com"));
  const std::string wire = datagram(1, attributes);
  Packet packet = decode(wire, "s", project_dictionary());
  EXPECT_THAT(packet.names(), ElementsAre("User-Name", "Attribute-200", "Vendor-Specific",
                                          "Vendor-58231-Attribute-77", "Zolmar-Email"));
  EXPECT_EQ(packet.values("Attribute-200").at(0).octets(), std::string("\xff\x00\x01", 3));
  EXPECT_EQ(packet.values("Vendor-Specific").at(0).octets(), other_vendor);
  EXPECT_THAT(texts(packet, "Zolmar-Email"), ElementsAre("bob@example.com"));
  // Generated names must lead back to the same numbers and framing, otherwise attributes the
  // dictionary does not know would be changed when a packet is passed on.
  EXPECT_EQ(to_hex(encode_request(packet, false)), to_hex(wire));
}

TEST(PacketTest, NamesKeepFirstAppearanceAndValuesOfANameTravelTogether) {
  // Values are grouped under their name, so "Class", which stood between two Proxy-State
  // attributes, moves behind the third when the packet is encoded. The order among the values of
  // one name is kept.
  const std::string wire = datagram(
      1, attribute(33, "p1") + attribute(25, "c") + attribute(33, "p2") + attribute(33, "p3"));
  Packet packet = decode(wire, "s", project_dictionary());
  EXPECT_THAT(packet.names(), ElementsAre("Proxy-State", "Class"));
  EXPECT_THAT(texts(packet, "Proxy-State"), ElementsAre("p1", "p2", "p3"));
  EXPECT_EQ(encode_request(packet, false),
            datagram(1, attribute(33, "p1") + attribute(33, "p2") + attribute(33, "p3") +
                            attribute(25, "c")));

  // set replaces the three values with one and leaves the name in its place; add puts a new name
  // at the end.
  packet.set("Proxy-State", "only");
  packet.add("User-Name", "alice");
  EXPECT_THAT(packet.names(), ElementsAre("Proxy-State", "Class", "User-Name"));
  EXPECT_THAT(texts(packet, "Proxy-State"), ElementsAre("only"));
  packet.remove("Class");
  EXPECT_FALSE(packet.contains("Class"));
  EXPECT_TRUE(packet.values("Class").empty());
  EXPECT_THAT(packet.names(), ElementsAre("Proxy-State", "User-Name"));
}

TEST(PacketTest, ValuesAreCheckedAgainstTheirType) {
  Packet packet(project_dictionary(), ACCESS_ACCEPT, 1, {}, "s");
  struct Case {
    const char* name;
    std::string value;
    const char* reason;
  };
  // 4294967296 is 2^32, one more than an integer attribute can hold. Text may have 253 octets, the
  // 255 of an attribute less type and length; in a vendor attribute the 4-octet vendor id and a
  // second type and length reduce that to 247. The address followed by a NUL must be refused as a
  // whole, and its message shows control characters escaped.
  for (const auto& c : std::initializer_list<Case>{
           {"No-Such-Attribute", "x", "unknown attribute No-Such-Attribute"},
           {"NAS-IP-Address", "10.0.0.256", "not an IPv4 address"},
           {"NAS-IP-Address", "", "not an IPv4 address"},
           {"NAS-IP-Address", std::string("10.0.0.1\0junk\n", 14),
            R"('10.0.0.1\x00junk\n' is not an IPv4 address)"},
           {"NAS-Port", "4294967296", "not a number that fits"},
           {"NAS-Port", "-1", "not a number that fits"},
           {"Service-Type", "Not-A-Value", "not a number that fits"},
           {"Reply-Message", std::string(254, 'r'), "longer than 253"},
           {"Zolmar-Email", std::string(248, 'e'), "longer than 247"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { packet.add(c.name, c.value); },
                ::testing::ThrowsMessage<PacketError>(HasSubstr(c.reason)));
    // set must refuse the same values as add, so neither is a way around the type check.
    EXPECT_THAT([&] { packet.set(c.name, c.value); },
                ::testing::ThrowsMessage<PacketError>(HasSubstr(c.reason)));
  }
  EXPECT_TRUE(packet.names().empty());  // refused values leave no trace

  // The largest values that fit, each one below a refused case above, must survive encoding and
  // decoding unchanged.
  packet.add("Reply-Message", std::string(253, 'r'));
  packet.add("Zolmar-Email", std::string(247, 'e'));
  packet.add("NAS-Port", "4294967295");
  Packet back = decode(encode_reply(packet), "s", project_dictionary());
  EXPECT_EQ(back.values("Reply-Message").at(0).text(), std::string(253, 'r'));
  EXPECT_EQ(back.values("Zolmar-Email").at(0).text(), std::string(247, 'e'));
  EXPECT_EQ(back.values("NAS-Port").at(0).number(), 4294967295u);
}

TEST(PacketTest, EncodingRefusesMoreThanTheLargestPacket) {
  Packet packet(project_dictionary(), ACCESS_ACCEPT, 1, {}, "s");
  // 17 attributes of 255 octets make 4335, above the limit of 4096. add checks single values only,
  // so the total is refused when the packet is encoded.
  for (int i = 0; i < 17; ++i)
    packet.add("Class", std::string(253, 'c'));
  EXPECT_THAT([&] { encode_reply(packet); },
              ::testing::ThrowsMessage<PacketError>(HasSubstr("longer than 4096")));
}

TEST(PacketTest, RoundTripKeepsEveryTypeAndValue) {
  // Identifier 200 does not fit a signed octet, so a sign error in reading it would show up here.
  Packet packet(project_dictionary(), ACCESS_REQUEST, 200, random_authenticator(), "secret");
  packet.add("User-Name", "jürgen");
  packet.add("User-Password", hide_password(packet, "pw"));
  packet.add("NAS-IP-Address", "10.1.2.3");
  packet.add("NAS-Port", "0");
  packet.add("Event-Timestamp", "1700000000");
  packet.add("State", std::string("\x00\xff", 2));
  packet.add("Calling-Station-Id", "");
  packet.add("Proxy-State", "a");
  packet.add("Proxy-State", "b");
  packet.add("Zolmar-Email", "j@example.com");
  const std::string wire = encode_request(packet);
  EXPECT_EQ(check_message_authenticator(wire, "secret"), MessageAuthenticatorCheck::valid);
  Packet back = decode(wire, "secret", project_dictionary());
  EXPECT_EQ(back.identifier(), 200);
  EXPECT_EQ(back.authenticator(), packet.authenticator());
  // The Message-Authenticator written by encode_request is an ordinary attribute after decoding
  // and comes first, ahead of everything added above.
  EXPECT_THAT(back.names(), ElementsAre("Message-Authenticator", "User-Name", "User-Password",
                                        "NAS-IP-Address", "NAS-Port", "Event-Timestamp", "State",
                                        "Calling-Station-Id", "Proxy-State", "Zolmar-Email"));
  for (const auto& name : packet.names()) {
    EXPECT_EQ(back.values(name), packet.values(name)) << name;
  }
  EXPECT_EQ(recover_password(back, back.values("User-Password").at(0).octets()), "pw");
  // Encoding a packet that already holds a Message-Authenticator signs it again without adding a
  // second one. With the same content, authenticator and secret the octets are identical.
  EXPECT_EQ(encode_request(back), wire);
}

TEST(PasswordTest, HidingRoundTripsForEveryLengthClass) {
  Packet packet(project_dictionary(), ACCESS_REQUEST, 1, random_authenticator(), "s3cret");
  for (const std::string& password :
       {std::string(""), std::string("a"), std::string(15, 'x'), std::string(16, 'x'),
        std::string(17, 'x'), std::string(128, 'y'), std::string("pässwörd ✓")}) {
    SCOPED_TRACE(password.size());
    const std::string hidden = hide_password(packet, password);
    // Rounded up to whole blocks of 16: 17 octets give (17 + 15) / 16 * 16 = 32, and 16 stay 16.
    // An empty password would give 0, so the maximum keeps it at one block.
    EXPECT_EQ(hidden.size(), std::max<std::size_t>(16, (password.size() + 15) / 16 * 16));
    // A password of one character turns up in 16 random octets one time in
    // sixteen; from four characters on, finding it means it was not hidden.
    if (password.size() >= 4) {
      EXPECT_EQ(hidden.find(password), std::string::npos);
    }
    // The padding must be gone again, including for the empty password, which comes back empty
    // from a full block.
    EXPECT_EQ(recover_password(packet, hidden), password);
  }
  // Other secret or authenticator: other octets.
  Packet other = packet;
  // The copy keeps the authenticator, so the difference in the hidden octets comes from the secret
  // alone.
  other.set_secret("other");
  EXPECT_NE(hide_password(other, "pw"), hide_password(packet, "pw"));
}

TEST(PasswordTest, BadHiddenValuesAndResultsAreRefused) {
  Packet packet(project_dictionary(), ACCESS_REQUEST, 1, random_authenticator(), "s3cret");
  // 144 is a multiple of 16 but above the 128 octets a hidden password may have; 0 is refused too,
  // since even an empty password takes one block.
  for (std::size_t size : {0u, 1u, 15u, 17u, 31u, 144u}) {
    EXPECT_THAT([&] { recover_password(packet, std::string(size, 'h')); },
                ::testing::ThrowsMessage<PacketError>(HasSubstr("multiples of 16")))
        << size;
  }
  // hide_password takes any octets; the UTF-8 check is made on recovery, where a wrong secret
  // would also tend to produce such octets.
  const std::string not_utf8 = hide_password(packet, "ok\xff\xfe");
  EXPECT_THAT([&] { recover_password(packet, not_utf8); },
              ::testing::ThrowsMessage<PacketError>(HasSubstr("not valid UTF-8")));
  EXPECT_THAT([&] { hide_password(packet, std::string(129, 'z')); },
              ::testing::ThrowsMessage<PacketError>(HasSubstr("longer than 128")));
}

TEST(DumpTest, ValuesPrintAsTheLogShowsThem) {
  Packet packet(project_dictionary(), ACCESS_REQUEST, 1, {}, "s");
  packet.add("User-Name", "alice");
  packet.add("NAS-IP-Address", "10.0.0.1");
  packet.add("NAS-Port", "7");
  packet.add("NAS-Port-Type", "Virtual");
  // Seven octets, given by size because of the NUL. They cover each kind of escape: hex for
  // control and non-ASCII octets, a backslash before quote and backslash, and \n for the newline.
  packet.add("State", std::string("a\x00\x7f'\\\n\xe9", 7));
  packet.add("Class", "x");
  packet.add("Class", "");
  packet.add("Reply-Message", "it's ü\x01");
  packet.add("Event-Timestamp", "1700000000");
  EXPECT_EQ(format_values(packet, "User-Name"), "['alice']");
  EXPECT_EQ(format_values(packet, "NAS-IP-Address"), "['10.0.0.1']");
  EXPECT_EQ(format_values(packet, "NAS-Port"), "[7]");
  // "Virtual" is stored as its number 5, and the dump prints the number.
  EXPECT_EQ(format_values(packet, "NAS-Port-Type"), "[5]");
  EXPECT_EQ(format_values(packet, "State"), R"([b'a\x00\x7f\'\\\n\xe9'])");
  EXPECT_EQ(format_values(packet, "Class"), "[b'x', b'']");
  // Text keeps valid UTF-8 such as "ü" readable, whereas an octets value shows everything outside
  // ASCII as hex.
  EXPECT_EQ(format_values(packet, "Reply-Message"), R"(['it\'s ü\x01'])");
  EXPECT_EQ(format_values(packet, "Event-Timestamp"), "[1700000000]");
  // An attribute the packet lacks prints as an empty list, unlike an empty value, which prints as
  // b''.
  EXPECT_EQ(format_values(packet, "Proxy-State"), "[]");
}

}  // namespace
}  // namespace zolmar::platform::radius
