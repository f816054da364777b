#pragma once

// A TCP peer on 127.0.0.1 that fails its client in one chosen way, for tests
// that tell failures apart. Header-only, plain POSIX sockets and one thread.
//
//   zolmar::testing::MisbehavingPeer peer(MisbehavingPeer::Behaviour::reset);
//   ... connect a client to 127.0.0.1:peer.port() ...
//   zolmar::testing::ConnectionFailurePeers peers;  // one of each kind of failed connection

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zolmar::testing {

class MisbehavingPeer {
 public:
  enum class Behaviour {
    // Connections complete in the kernel's accept queue; nobody ever reads.
    silent,
    // The accept queue is full: a new connection attempt gets no answer at all.
    full_backlog,
    // Reads the client's request, then resets the connection.
    reset,
    // Reads the client's request, then closes the connection.
    close,
    // Reads the client's request, sends `reply`, then closes.
    reply,
  };

  explicit MisbehavingPeer(Behaviour behaviour, std::string reply = {})
      : behaviour_(behaviour), reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, behaviour == Behaviour::full_backlog ? 0 : 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      cleanup();
      throw std::runtime_error("MisbehavingPeer: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    if (behaviour == Behaviour::full_backlog) {
      // A backlog of 0 holds one connection; the rest of these wait in SYN_SENT.
      for (int i = 0; i < 4; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(filler, reinterpret_cast<sockaddr*>(&address),
                        sizeof address);  // EINPROGRESS
        held_.push_back(filler);
      }
    } else if (behaviour != Behaviour::silent) {
      stop_ = ::eventfd(0, EFD_CLOEXEC);
      thread_ = std::thread([this] { serve(); });
    }
  }

  ~MisbehavingPeer() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    cleanup();
  }

  MisbehavingPeer(const MisbehavingPeer&) = delete;
  MisbehavingPeer& operator=(const MisbehavingPeer&) = delete;

  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      pollfd events[2] = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
      if (::poll(events, 2, -1) < 0 || (events[0].revents & POLLIN) != 0)
        return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        // Out of descriptors, as some tests arrange: the connection waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      read_request(connection);
      if (behaviour_ == Behaviour::reset) {
        const linger abort{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      } else if (behaviour_ == Behaviour::reply) {
        // The client may stop reading part-way; that is no failure of ours.
        std::size_t sent = 0;
        while (sent < reply_.size()) {
          const ssize_t n =
              ::send(connection, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0)
            break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::close(connection);
    }
  }

  // The client's request: up to the end of an HTTP header, or whatever came
  // until the client paused (a TLS ClientHello).
  static void read_request(int connection) {
    std::string request;
    char chunk[4096];
    int wait_ms = 5000;  // for the first bytes
    for (;;) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, wait_ms) <= 0)
        return;
      const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0)
        return;
      request.append(chunk, static_cast<std::size_t>(n));
      if (request.find("\r\n\r\n") != std::string::npos)
        return;
      wait_ms = 200;
    }
  }

  void cleanup() {
    for (int fd : held_)
      ::close(fd);
    held_.clear();
    for (int* fd : {&listener_, &stop_}) {
      if (*fd >= 0)
        ::close(*fd);
      *fd = -1;
    }
  }

  Behaviour behaviour_;
  std::string reply_;
  int listener_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::thread thread_;
};

// One peer for each way a connection fails before a client's protocol has
// begun: the rows that open every client's table of failures.
struct ConnectionFailurePeers {
  MisbehavingPeer backlog_full{MisbehavingPeer::Behaviour::full_backlog};
  MisbehavingPeer silent{MisbehavingPeer::Behaviour::silent};
  MisbehavingPeer resetting{MisbehavingPeer::Behaviour::reset};
  MisbehavingPeer closing{MisbehavingPeer::Behaviour::close};
};

}  // namespace zolmar::testing
