/*
 * Checks the text that a RADIUS packet becomes in the log: a heading from the caller, the packet
 * code, then a tab-indented line per attribute name with its list of values. Passwords appear as
 * asterisks, and control characters are escaped so that values cannot break the layout. The last
 * test sends a dump through Logger and expects output only with debug on.
 */
#include "logging/packet_dump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_test_support.hpp"
#include "logging/logger.hpp"
#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"

namespace zolmar {
namespace {

using platform::radius::ACCESS_REQUEST;
using platform::radius::Dictionary;
using platform::radius::Packet;
using namespace zolmar::testing;

// Built on first use and kept until exit, so packets can share it. The types decide the rendering:
// strings and addresses are quoted, octets get a b prefix, integers stay bare.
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
  pkt.add("User-Password", "\x8e\x13\xef\x01hidden-octets-16");
  pkt.add("NAS-IP-Address", "10.0.0.1");
  EXPECT_EQ(packet_dump("Packet (7) received from 10.0.0.5", pkt),
            "Packet (7) received from 10.0.0.5\n"
            "\tPacket code: 1\n"
            "\tUser-Name: ['alice']\n"
            "\tUser-Password: ********\n"
            "\tNAS-IP-Address: ['10.0.0.1']");
}

TEST(PacketDumpTest, ValueListsAndMasking) {
  Packet pkt = request();
  pkt.set_code(11);
  // An empty value is still listed, as b''.
  pkt.add("State", "");
  // This attribute has no encrypt flag in the dictionary, yet it must be masked too.
  pkt.add("CHAP-Password", std::string("\x01password-octets", 16));
  pkt.add("NAS-Port", "5");
  pkt.add("Class", "a");
  // The explicit length is needed because a plain C string would end at the leading zero byte.
  // Both Class values share one output line.
  pkt.add("Class", std::string("\x00\xff", 2));
  // A user name that tries to start a log line of its own stays on its line.
  pkt.add("User-Name", "o'brien\n2024-05-01 10:00:00,000 - INFO  - forged");
  const std::string dump = packet_dump("Sending", pkt);
  EXPECT_EQ(dump,
            "Sending\n"
            "\tPacket code: 11\n"
            "\tState: [b'']\n"
            "\tCHAP-Password: ********\n"
            "\tNAS-Port: [5]\n"
            "\tClass: [b'a', b'\\x00\\xff']\n"
            "\tUser-Name: ['o\\'brien\\n2024-05-01 10:00:00,000 - INFO  - forged']");
  EXPECT_THAT(dump, ::testing::Not(::testing::HasSubstr("password-octets")));
}

TEST(PacketDumpTest, LoggedAtDebugOnly) {
  const ScopedTimeZone utc("UTC");
  TempDir dir;
  ManualClock clock(may_first_10am());
  CapturedLines captured;
  Logger::set_environment({dir.path(), [&] { return clock.now(); },
                           [&](std::string_view line) { captured.add(line); }});
  Packet pkt = request();
  pkt.add("User-Name", "bob");
  const Logger log("packet_dump.src.radius_transporter");
  // The debug flag is passed to init, so each round sets the logger up and shuts it down again.
  for (const bool debug : {false, true}) {
    Logger::init("packet_dump", "", 0, debug, "2.5.0");
    log.radius_packet("Sending response packet (7) to 10.0.0.5", pkt);
    Logger("packet_dump").shutdown();
  }
  Logger::set_environment({});
  // The single element shows that the round without debug wrote nothing and that the multi-line
  // dump went out as one write under one timestamp.
  EXPECT_THAT(captured.writes(),
              ::testing::ElementsAre(
                  "2024-05-01 10:00:00,123 - 2.5.0 - (packet_dump.src.radius_transporter) - "
                  "DEBUG - Sending response packet (7) to 10.0.0.5\n\tPacket code: 1\n\tUser-Name: "
                  "['bob']\n"));
  // Not set up: the dump fails like any other line.
  EXPECT_THROW(log.radius_packet("x", pkt), std::runtime_error);
}

}  // namespace
}  // namespace zolmar
