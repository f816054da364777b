/*
 * Builds the text dump of a RADIUS packet by walking its attribute names and printing each one's
 * values as a list, with password attributes masked.
 */
#include "logging/packet_dump.hpp"

#include "platform/radius/packet.hpp"

namespace zolmar {
namespace {

constexpr std::string_view kMasked = "********";

bool is_password(std::string_view name) {
  return name == "User-Password" || name == "CHAP-Password";
}

}  // namespace

std::string packet_dump(std::string_view pre_message, const platform::radius::Packet& pkt) {
  std::string dump(pre_message);
  dump += "\n\tPacket code: ";
  dump += std::to_string(pkt.code());
  for (const auto& name : pkt.names()) {
    const auto values = pkt.values(name);
    dump += "\n\t";
    dump += name;
    dump += ": ";
    // The mask replaces the whole list, so not even the number of values shows; a password
    // attribute without values falls through and prints as [].
    if (is_password(name) && !values.empty()) {
      dump += kMasked;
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

}  // namespace zolmar
