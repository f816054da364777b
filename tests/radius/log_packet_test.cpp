#include "radius/log_packet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log_test_support.hpp"
#include "radius_test_support.hpp"

namespace zolmar {
namespace {

using namespace zolmar::testing;

TEST(LogPacketTest, OneDebugLineWithTheDumpBelowTheMessage) {
  const ScopedTimeZone utc("UTC");
  TempDir dir;
  ManualClock clock(may_first_10am());
  CapturedLines captured;
  Logger::set_environment({dir.path(), [&] { return clock.now(); },
                           [&](std::string_view line) { captured.add(line); }});
  platform::radius::Packet pkt(test_dictionary(), platform::radius::ACCESS_REQUEST, 7, {}, "s");
  pkt.add("User-Name", "bob");
  const Logger log("packet_dump.src.radius_transporter");
  const Logger server_log("packet_dump.src.radius_transporter", "Server 1");
  for (const bool debug : {false, true}) {
    Logger::init("packet_dump", "", 0, debug, "2.5.0");
    log_packet(log, "Sending response packet (7) to 10.0.0.5", pkt);
    // The message is outside text: it stays on its line, the dump keeps its own.
    log_packet(server_log, "Received from\nforged", pkt);
    Logger("packet_dump").shutdown();
  }
  Logger::set_environment({});
  EXPECT_THAT(captured.writes(),
              ::testing::ElementsAre(
                  "2024-05-01 10:00:00,123 - 2.5.0 - (packet_dump.src.radius_transporter) - "
                  "DEBUG - Sending response packet (7) to 10.0.0.5\n\tPacket code: 1\n\tUser-Name: "
                  "['bob']\n",
                  "2024-05-01 10:00:00,123 - 2.5.0 - (packet_dump.src.radius_transporter) - "
                  "DEBUG - Server 1 - Received from\\nforged\n\tPacket code: 1\n\tUser-Name: "
                  "['bob']\n"));
  // Not set up: the dump goes to standard error like any other line; a packet
  // dump never stops the request that wrote it.
  EXPECT_NO_THROW(log_packet(log, "x", pkt));
}

}  // namespace
}  // namespace zolmar
