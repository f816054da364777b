/*
 * Feeds randomly damaged LDAP messages and filter texts to the decoder and the filter parser, and
 * lets only their own error types pass. Both tests take good seeds in turn, damage a copy with
 * mutate() and count the inputs that are still accepted. That count must end above zero, or the
 * run would have exercised nothing but refusals. The generators have fixed seeds, so a failure can
 * be repeated with the same build.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/ldap/ber.hpp"
#include "platform/ldap/hex.hpp"
#include "platform/ldap/ldap_errors.hpp"
#include "platform/ldap/ldap_filter.hpp"
#include "platform/ldap/ldap_message.hpp"

namespace zolmar::platform::ldap {
namespace {

using testing::from_hex;

// Random corruptions of good inputs: flipped, inserted and removed octets.
// Whatever comes of it, the decoders either succeed or throw their own error
// kind; anything else (a crash, a sanitizer report, another exception) fails.
std::string mutate(std::string input, std::mt19937& random) {
  // The standard fixes the output of mt19937 but not of this distribution, so another standard
  // library may produce other inputs from the same seed.
  std::uniform_int_distribution<int> octet(0, 255);
  int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits; ++i) {
    // Erasing can use up a short input, and the modulo below would then divide by zero.
    if (input.empty()) {
      input.push_back(static_cast<char>(octet(random)));
      continue;
    }
    std::size_t at = random() % input.size();
    switch (random() % 4) {
      case 0:
        input[at] = static_cast<char>(octet(random));
        break;
      case 1:
        // Inserts in front of an existing octet, so a non-empty input never grows at its very end.
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                     static_cast<char>(octet(random)));
        break;
      case 2:
        input.erase(at, 1);
        break;
      case 3:
        input[at] = static_cast<char>(input[at] ^ (1 << (random() % 8)));
        break;
    }
  }
  return input;
}

TEST(LdapDecoderFuzzTest, CorruptedServerMessagesGiveProtocolErrorsOnly) {
  const std::vector<std::string> seeds = {
      from_hex("3041020105643c04147569643d616c6963652c64633d6578616d706c653024300f04046d61696c3107"
               "04056140782e7930110403756964310a0405616c696365040141"),
      from_hex("3012020107610d0a0131040004066e6f70652121"),
      from_hex("301e02010265150a010a04036f3d780400a30904076c6461703a2f2fa0023000"),
      from_hex("300c020102730704056c6461703a"),
      from_hex("3024020101781f0a0100040004008a16") + std::string(START_TLS_OID),
  };
  std::mt19937 random(20240611);
  int decoded = 0;
  // With five seeds, 20000 rounds give each of them 4000 damaged copies.
  for (int round = 0; round < 20000; ++round) {
    std::string input = mutate(seeds[round % seeds.size()], random);
    try {
      // Damage to the length octets can announce more than the input holds. Such input is skipped,
      // as a stream reader would still be waiting for the rest, and a longer input is cut to its
      // first frame.
      if (auto size = ber_frame_size(input); size && *size <= input.size()) {
        decode_server_message(std::string_view(input).substr(0, *size));
        ++decoded;
      }
    } catch (const LdapProtocolError&) {
    }
  }
  // Some corruptions (a changed octet inside a value) still decode.
  EXPECT_GT(decoded, 0);
}

TEST(LdapDecoderFuzzTest, CorruptedFilterTextsGiveFilterErrorsOnly) {
  const std::vector<std::string> seeds = {
      "(|(&(objectClass=user)(objectCategory=person))(objectClass=inetOrgPerson))",
      "(&(cn=a*b*c)(!(sn>=x))(mail~=y)(cn:dn:2.5.13.2:=z))",
      "(o=Parens R Us \\28for all your parenthetical needs\\29)",
  };
  std::mt19937 random(7);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = mutate(seeds[round % seeds.size()], random);
    try {
      Filter filter = parse_filter(text);
      ++parsed;
      // What parses survives the trip through its text form.
      EXPECT_EQ(parse_filter(filter.to_string()), filter) << text;
    } catch (const LdapFilterError&) {
    }
  }
  // Guards against a run in which every damaged text was refused and the round trip was never
  // tried.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace zolmar::platform::ldap
