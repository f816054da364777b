#pragma once

// Ports on 127.0.0.1 for peers a test starts, and the probes that tell when a
// peer has taken one. Header-only.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace zolmar::testing {

namespace detail {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Bound to port 0, then released: the kernel's pick, free a moment ago.
inline std::uint16_t released_port(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0)
    ::close(fd);
  if (!ok)
    throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

}  // namespace detail

// A TCP port that nobody listens on.
inline int unused_tcp_port() {
  return detail::released_port(SOCK_STREAM);
}

// A UDP port that nobody has bound.
inline std::uint16_t free_udp_port() {
  return detail::released_port(SOCK_DGRAM);
}

// Something listens on the TCP port and completes a connection.
inline bool accepts_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = detail::loopback(port);
  const bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0)
    ::close(fd);
  return connected;
}

// Something has bound the UDP port (a datagram peer gives no other sign).
inline bool udp_port_taken(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = detail::loopback(port);
  const bool taken = fd >= 0 &&
                     ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                     errno == EADDRINUSE;
  if (fd >= 0)
    ::close(fd);
  return taken;
}

}  // namespace zolmar::testing
