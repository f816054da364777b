#include "radius/log_packet.hpp"

#include "platform/radius/packet_dump.hpp"

namespace zolmar {

void log_packet(const Logger& log, std::string_view pre_message,
                const platform::radius::Packet& pkt) {
  // A dump costs more to build than to skip; at INFO it would be dropped anyway.
  if (log.writes_debug())
    log.debug_block(pre_message, platform::radius::packet_dump(pkt));
}

}  // namespace zolmar
