#pragma once

#include <string>

#include "platform/radius/packet.hpp"

namespace zolmar::platform::radius {

// The debug dump of a packet, one "\t<label>: <value>" line per field joined
// by "\n": "\tPacket code: <code>", then "\t<name>: <values>" for each
// attribute name in packet order. Values print as a list ("['alice']", "[5]",
// "[b'\x01']"); User-Password and CHAP-Password print as "********" whenever
// they hold a value.
std::string packet_dump(const Packet& pkt);

}  // namespace zolmar::platform::radius
