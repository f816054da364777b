/*
 * Turns the text of a syslog address into a SyslogTarget and back. parse_syslog_target picks the
 * transport by prefix, checks a socket path itself and passes the rest of a network address to
 * network_target, which has net::parse_authority split it into host and port. Refusals come back
 * as the error side of the Outcome, and that includes the std::invalid_argument the authority
 * parser throws.
 */
#include "platform/syslog/syslog_target.hpp"

#include <stdexcept>

#include "platform/net/authority.hpp"

namespace zolmar::platform::syslog {

namespace {

constexpr std::string_view UDP = "udp://";
constexpr std::string_view TCP = "tcp://";
constexpr std::string_view UNIX = "unix:";

// sun_path holds 108 bytes with the terminating zero.
constexpr std::size_t MAX_SOCKET_PATH = 107;

Outcome<SyslogTarget, std::string> network_target(SyslogTransport transport,
                                                  std::string_view authority) {
  net::Authority parsed;
  try {
    parsed = net::parse_authority(authority);
  } catch (const std::invalid_argument& error) {
    return refused(std::string(error.what()));
  }
  if (!parsed.port)
    return refused(std::string("no port"));
  // A path or query after the port would be silently ignored otherwise.
  for (const char c : parsed.host) {
    // The cast matters where char is signed: without it an octet from 0x80 up would be negative,
    // compare below 0x21 and be refused like a control character.
    if (c == '/' || c == '?' || c == '#' || c == ' ' || static_cast<unsigned char>(c) < 0x21)
      return refused(std::string("invalid host"));
  }
  SyslogTarget target;
  target.transport = transport;
  target.host = std::move(parsed.host);
  target.port = *parsed.port;
  return target;
}

}  // namespace

std::string SyslogTarget::display() const {
  switch (transport) {
    case SyslogTransport::udp:
      return "udp://" + net::authority_text(host, port);
    case SyslogTransport::tcp:
      return "tcp://" + net::authority_text(host, port);
    case SyslogTransport::unix_socket:
      return "unix:" + path;
  }
  return {};
}

Outcome<SyslogTarget, std::string> parse_syslog_target(std::string_view text) {
  if (text.starts_with(UDP))
    return network_target(SyslogTransport::udp, text.substr(UDP.size()));
  if (text.starts_with(TCP))
    return network_target(SyslogTransport::tcp, text.substr(TCP.size()));
  if (text.starts_with(UNIX)) {
    const std::string_view path = text.substr(UNIX.size());
    if (path.empty() || path.front() != '/')
      return refused(std::string("the socket path must be absolute"));
    // The prefix is already cut off, so the count starts at the slash: 107 bytes pass, 108 are
    // refused.
    if (path.size() > MAX_SOCKET_PATH)
      return refused("the socket path is longer than " + std::to_string(MAX_SOCKET_PATH) +
                     " bytes");
    // A string_view can hold zero bytes, but a path read as a C string ends at the first one and
    // would name a different socket.
    if (path.find('\0') != std::string_view::npos)
      return refused(std::string("the socket path holds a zero byte"));
    SyslogTarget target;
    target.transport = SyslogTransport::unix_socket;
    target.path = std::string(path);
    return target;
  }
  return refused(std::string("expected udp://host:port, tcp://host:port or unix:/path"));
}

}  // namespace zolmar::platform::syslog
