#include <gtest/gtest.h>

#include <random>

#include "platform/radius/packet_codec.hpp"
#include "platform/radius/radius_test_support.hpp"
#include "support/radius_round_trip.hpp"

namespace zolmar::platform::radius {
namespace {

using testing::attribute;
using testing::datagram;
using testing::hex;
using testing::project_dictionary;

// A few good packets that together use every path of the decoder.
std::vector<std::string> good_packets() {
  Packet signed_request(project_dictionary(), ACCESS_REQUEST, 9, random_authenticator(), "s");
  signed_request.add("User-Name", "alice");
  signed_request.add("User-Password", hide_password(signed_request, "correct horse"));
  signed_request.add("State", "");
  signed_request.add("Proxy-State", "ps");
  signed_request.add("Zolmar-Email", "alice@example.com");
  return {
      hex("01 00 00 38 0f 40 3f 94 73 97 80 57 bd 83 d5 cb 98 f4 22 7a 01 06 6e 65 6d 6f 02 12 0d"
          "be 70 8d 93 d4 13 ce 31 96 e4 3f 78 2a 0a ee 04 06 c0 a8 01 10 05 06 00 00 00 03"),
      encode_request(signed_request),
      datagram(2, attribute(26, hex("00 00 e3 77") + attribute(1, "a@b") + attribute(9, "x")) +
                      attribute(26, hex("00 00 01 37 05 03 01")) + attribute(200, "") +
                      attribute(55, std::string("\x65\x00\x00\x01", 4)) +
                      attribute(4, "\x0a\x01\x02\x03")),
  };
}

// Decodes whatever it is given. Only PacketError may come out; a packet that
// decodes must survive encoding and decode again to the same attributes.
void decode_anything(const std::string& wire) {
  ASSERT_EQ(zolmar::testing::radius_round_trip_fault(wire, "s", project_dictionary()), "");
}

TEST(DecodeRobustnessTest, EveryTruncationIsRefusedAndEverySplitIsSafe) {
  for (const auto& wire : good_packets()) {
    ASSERT_NO_THROW(decode(wire, "s", project_dictionary()));
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
      EXPECT_THROW(decode(wire.substr(0, cut), "s", project_dictionary()), PacketError)
          << "prefix of " << cut;
      decode_anything(wire.substr(cut));
      // The declared length shortened to the cut: the packet ends inside an
      // attribute or exactly between two.
      if (cut >= HEADER_SIZE) {
        std::string shortened = wire;
        shortened[2] = static_cast<char>(cut >> 8);
        shortened[3] = static_cast<char>(cut & 0xff);
        decode_anything(shortened);
      }
    }
  }
}

TEST(DecodeRobustnessTest, EverySingleOctetChangeIsSafe) {
  for (const auto& wire : good_packets()) {
    for (std::size_t at = 0; at < wire.size(); ++at) {
      for (int value : {0x00, 0x01, 0x02, 0x7f, 0xff}) {
        std::string changed = wire;
        changed[at] = static_cast<char>(value);
        decode_anything(changed);
        if (::testing::Test::HasFatalFailure())
          return;
      }
    }
  }
}

// A bounded random-mutation run with a fixed seed, so a failure repeats.
TEST(DecodeRobustnessTest, RandomMutationsAreSafe) {
  std::mt19937 random(20240815);
  const auto corpus = good_packets();
  auto pick = [&](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound)(random);
  };
  for (int round = 0; round < 60000; ++round) {
    std::string wire = corpus[pick(corpus.size() - 1)];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      switch (pick(5)) {
        case 0:  // flip a bit
          if (!wire.empty())
            wire[pick(wire.size() - 1)] ^= static_cast<char>(1 << pick(7));
          break;
        case 1:  // set an octet
          if (!wire.empty())
            wire[pick(wire.size() - 1)] = static_cast<char>(pick(255));
          break;
        case 2:  // insert octets
          wire.insert(pick(wire.size()), std::string(1 + pick(7), static_cast<char>(pick(255))));
          break;
        case 3:  // erase octets
          if (!wire.empty())
            wire.erase(pick(wire.size() - 1), 1 + pick(7));
          break;
        case 4:  // repeat a slice
          if (!wire.empty()) {
            std::size_t from = pick(wire.size() - 1);
            wire.insert(pick(wire.size()), wire.substr(from, 1 + pick(31)));
          }
          break;
        default:  // make the length field agree with the datagram
          if (wire.size() >= 4) {
            wire[2] = static_cast<char>(wire.size() >> 8);
            wire[3] = static_cast<char>(wire.size() & 0xff);
          }
          break;
      }
    }
    decode_anything(wire);
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "round " << round << ": " << testing::to_hex(wire);
      return;
    }
  }
}

}  // namespace
}  // namespace zolmar::platform::radius
