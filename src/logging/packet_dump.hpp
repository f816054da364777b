#pragma once

#include <string>
#include <string_view>

namespace zolmar {

namespace platform::radius {
class Packet;
}

// The debug dump of a packet: `pre_message`, then "\n\tPacket code: <code>",
// then "\n\t<name>: <values>" for each attribute name in packet order. Values
// print as a list ("['alice']", "[5]", "[b'\x01']"); User-Password and
// CHAP-Password print as "********" whenever they hold a value.
std::string packet_dump(std::string_view pre_message, const platform::radius::Packet& pkt);

}  // namespace zolmar
