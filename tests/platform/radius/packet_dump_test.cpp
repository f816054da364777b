/*
 * Checks the text packet_dump makes for the log: the numeric code, then one tab-indented line per
 * attribute name in order of first appearance, with no newline at the end. Whole dumps are
 * compared, so a change in spacing, order or escaping fails.
 */
#include "platform/radius/packet_dump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/radius/dictionary.hpp"

namespace zolmar::platform::radius {
namespace {

// Parsed once, on first use, and kept until the program ends, so it outlives the packets built on
// it.
const Dictionary& dictionary() {
  static const Dictionary dict = Dictionary::parse(R"(
ATTRIBUTE User-Name       1  string
ATTRIBUTE User-Password   2  string encrypt=1
ATTRIBUTE CHAP-Password   3  octets
ATTRIBUTE NAS-IP-Address  4  ipaddr
ATTRIBUTE NAS-Port        5  integer
ATTRIBUTE Class          25  octets
ATTRIBUTE State          24  octets
)");
  return dict;
}

Packet request() {
  return Packet(dictionary(), ACCESS_REQUEST, 7, {}, "radius-secret");
}

TEST(PacketDumpTest, ReceivedRequest) {
  Packet pkt = request();
  pkt.add("User-Name", "alice");
  // Added in hidden form, as it would arrive; the dump masks it without recovering it.
  pkt.add("User-Password", "\x8e\x13\xef\x01hidden-octets-16");
  pkt.add("NAS-IP-Address", "10.0.0.1");
  EXPECT_EQ(packet_dump(pkt),
            "\tPacket code: 1\n"
            "\tUser-Name: ['alice']\n"
            "\tUser-Password: ********\n"
            "\tNAS-IP-Address: ['10.0.0.1']");
}

TEST(PacketDumpTest, ValueListsAndMasking) {
  Packet pkt = request();
  pkt.set_code(11);
  pkt.add("State", "");
  // Masked although the dictionary above marks only User-Password with encrypt=1.
  pkt.add("CHAP-Password", std::string("\x01password-octets", 16));
  pkt.add("NAS-Port", "5");
  pkt.add("Class", "a");
  pkt.add("Class", std::string("\x00\xff", 2));
  // A user name that tries to start a log line of its own stays on its line.
  pkt.add("User-Name", "o'brien\n2024-05-01 10:00:00,000 - INFO  - forged");
  const std::string dump = packet_dump(pkt);
  EXPECT_EQ(dump,
            "\tPacket code: 11\n"
            "\tState: [b'']\n"
            "\tCHAP-Password: ********\n"
            "\tNAS-Port: [5]\n"
            "\tClass: [b'a', b'\\x00\\xff']\n"
            "\tUser-Name: ['o\\'brien\\n2024-05-01 10:00:00,000 - INFO  - forged']");
  EXPECT_THAT(dump, ::testing::Not(::testing::HasSubstr("password-octets")));
}

}  // namespace
}  // namespace zolmar::platform::radius
