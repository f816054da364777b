#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "load_generator/load_result.hpp"
#include "load_generator/loadgen_options.hpp"
#include "platform/net/length_framer.hpp"
#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"

namespace zolmar::bench {

// Sends Access-Requests over several UDP source sockets, or TLS connections
// (256 identifiers each) from one thread, matches every answer to its request by socket,
// identifier and Response Authenticator, and counts what came back.
// Identifiers are reused in first-freed, first-used order, so a late or
// duplicate answer meets a request that has moved on and is told apart by
// its authenticator.
class LoadGenerator {
 public:
  explicit LoadGenerator(LoadgenOptions options);
  ~LoadGenerator();

  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;

  LoadResult run();

 private:
  using Clock = std::chrono::steady_clock;

  // One identifier of one source socket.
  struct Slot {
    bool busy = false;
    bool answered = false;
    std::uint64_t use = 0;
    platform::radius::Authenticator authenticator{};
    Clock::time_point sent_at;
    // The request this identifier carried before, for late and duplicate answers.
    bool has_previous = false;
    bool previous_answered = false;
    platform::radius::Authenticator previous_authenticator{};
  };
  struct Deadline {
    std::uint32_t slot;
    std::uint64_t use;
    Clock::time_point sent_at;
  };

  // Sends one request on a free slot; false when the socket buffer is full.
  bool send_next(std::uint32_t slot_index);
  void receive_all(unsigned socket_index);
  void connect_tls(int fd);
  // Writes all of `packet` on connection `socket_index`; false on failure.
  bool write_tls(unsigned socket_index, const std::string& packet);
  void receive_tls(unsigned socket_index);
  void handle_answer(unsigned socket_index, const std::uint8_t* data, std::size_t size);
  bool answers(const std::uint8_t* data, std::size_t size,
               const platform::radius::Authenticator& request_authenticator) const;
  void expire(Clock::time_point now);
  void release(std::uint32_t slot_index);
  double seconds_since_start(Clock::time_point at) const;

  LoadgenOptions options_;
  sockaddr_in target_;
  platform::radius::Dictionary dictionary_;
  std::vector<int> sockets_;
  // With --tls: one connection per socket, and its answers cut into packets.
  SSL_CTX* tls_context_ = nullptr;
  std::vector<SSL*> tls_;
  std::vector<platform::net::LengthFramer> framers_;
  std::vector<Slot> slots_;
  std::deque<std::uint32_t> free_slots_;
  std::deque<Deadline> deadlines_;
  std::uint64_t busy_ = 0;
  Clock::time_point start_;
  std::vector<std::uint64_t> answers_per_second_;
  LoadResult result_;
};

}  // namespace zolmar::bench
