// zolmar_udp_echo: sends every datagram back to its sender, unchanged, in
// batches (recvmmsg/sendmmsg). The ceiling of what one thread can answer over
// loopback on this machine, for the intake benchmark.
//
//   zolmar_udp_echo [--host 127.0.0.1] [--port 0]
//
// Prints "port <n>" once it listens; stops on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Written by the signal handler and polled by the loop in main; volatile makes the loop reread it,
// and sig_atomic_t is a type a handler may write.
volatile sig_atomic_t stopping = 0;

void on_stop(int) {
  stopping = 1;
}

int fail(const char* what) {
  std::fprintf(stderr, "zolmar_udp_echo: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Each option takes a value, so a last argument without one ends here before argv[++i] could
    // step past the end.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: zolmar_udp_echo [--host A] [--port N]\n");
      return 2;
    }
    if (option == "--host") {
      host = argv[++i];
    } else if (option == "--port") {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      // The end pointer catches trailing text ("80x" stops at the x), and strtol clamps huge
      // numbers to values the range test refuses.
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "zolmar_udp_echo: --port must be 0..65535\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: zolmar_udp_echo [--host A] [--port N]\n");
      return 2;
    }
  }

  struct sigaction action {};
  action.sa_handler = on_stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "zolmar_udp_echo: --host must be an IPv4 address\n");
    return 2;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail("bind");
  // With port 0 the kernel picks a free port at bind, so the address is read back before it is
  // printed.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  std::printf("port %u\n", ntohs(address.sin_port));
  // Into a pipe stdout is fully buffered; without the flush a waiting script would not see the
  // port while the loop runs.
  std::fflush(stdout);

  // Up to BATCH datagrams per system call each way.
  constexpr unsigned BATCH = 64;
  // Static keeps these 256 KiB (64 * 4096) off the stack.
  static char buffers[BATCH][4096];
  sockaddr_in peers[BATCH];
  iovec vectors[BATCH];
  mmsghdr messages[BATCH];
  pollfd watch{fd, POLLIN, 0};
  while (!stopping) {
    // A signal landing between the test of stopping and this call does not interrupt it; the
    // timeout brings the loop back within 200 ms.
    if (::poll(&watch, 1, 200) <= 0)
      continue;
    // Everything queued, then back to waiting.
    while (true) {
      // Rebuilt each round: recvmmsg overwrites msg_namelen, and the echo step below shrinks
      // iov_len.
      for (unsigned i = 0; i < BATCH; ++i) {
        vectors[i] = iovec{buffers[i], sizeof buffers[i]};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &peers[i];
        messages[i].msg_hdr.msg_namelen = sizeof peers[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int received = ::recvmmsg(fd, messages, BATCH, MSG_DONTWAIT, nullptr);
      if (received <= 0)
        break;
      // A 20-octet datagram must go back as 20 octets, not 4096; msg_name already holds its
      // sender.
      for (int i = 0; i < received; ++i)
        vectors[i].iov_len = messages[i].msg_len;
      ::sendmmsg(fd, messages, static_cast<unsigned>(received), 0);
    }
  }
  ::close(fd);
  return 0;
}
