#pragma once

#include <string_view>

#include "logging/logger.hpp"
#include "platform/radius/packet.hpp"

namespace zolmar {

// Writes `pre_message` and the packet's dump below it (passwords masked) as
// one debug line of `log`. The dump is built only when the line is written.
void log_packet(const Logger& log, std::string_view pre_message,
                const platform::radius::Packet& pkt);

}  // namespace zolmar
