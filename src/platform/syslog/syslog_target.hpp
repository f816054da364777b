#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/outcome.hpp"

namespace zolmar::platform::syslog {

enum class SyslogTransport { udp, tcp, unix_socket };

// Where syslog messages go: a UDP or TCP receiver (host and port), or a
// local datagram socket (path).
struct SyslogTarget {
  SyslogTransport transport = SyslogTransport::udp;
  // An IPv4 or IPv6 address (without brackets) or a name; empty for unix.
  std::string host;
  std::uint16_t port = 0;
  // Empty for udp and tcp.
  std::string path;

  // "udp://127.0.0.1:514", "tcp://[::1]:6514", "unix:/dev/log": the form it
  // was written in, for log lines and `maind check`.
  std::string display() const;

  bool operator==(const SyslogTarget&) const = default;
};

// "udp://host:port", "tcp://host:port" or "unix:/path" (an absolute path).
// Anything else is refused with a sentence that says what is wrong; the
// text itself is not repeated in it.
Outcome<SyslogTarget, std::string> parse_syslog_target(std::string_view text);

}  // namespace zolmar::platform::syslog
