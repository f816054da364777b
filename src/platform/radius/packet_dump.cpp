/*
 * Renders a packet as text by walking its attribute names in order and fetching the values of
 * each.
 */
#include "platform/radius/packet_dump.hpp"

namespace zolmar::platform::radius {
namespace {

constexpr std::string_view MASKED = "********";

bool is_password(std::string_view name) {
  return name == "User-Password" || name == "CHAP-Password";
}

}  // namespace

std::string packet_dump(const Packet& pkt) {
  std::string dump = "\tPacket code: ";
  dump += std::to_string(pkt.code());
  for (const auto& name : pkt.names()) {
    const auto values = pkt.values(name);
    dump += "\n\t";
    dump += name;
    dump += ": ";
    // One mask stands for the whole list, so the number of values stays hidden too; an empty list
    // still prints as "[]".
    if (is_password(name) && !values.empty()) {
      dump += MASKED;
      continue;
    }
    dump += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0)
        dump += ", ";
      dump += values[i].printed();
    }
    dump += ']';
  }
  return dump;
}

}  // namespace zolmar::platform::radius
