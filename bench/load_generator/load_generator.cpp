/*
 * Sends RADIUS requests from one thread and tallies the answers. The constructor opens the sockets
 * and queues one free slot for each pair of socket and identifier. run() then loops over sending
 * on free slots, expiring overdue requests and waiting in ppoll for answers. A slot in use returns
 * to the queue through handle_answer() or expire(), whichever comes first, and busy_ counts the
 * slots in between. This state has no locks and the counters are not reset, so an object serves
 * one thread and one run.
 */
#include "load_generator/load_generator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "platform/radius/packet_codec.hpp"

namespace zolmar::bench {

namespace radius = platform::radius;

namespace {

// The attributes the generator sends (RFC 2865, RFC 3579).
constexpr std::string_view DICTIONARY_TEXT =
    "ATTRIBUTE User-Name 1 string\n"
    "ATTRIBUTE User-Password 2 string encrypt=1\n"
    "ATTRIBUTE NAS-Identifier 32 string\n"
    "ATTRIBUTE Message-Authenticator 80 octets\n";

// The identifier is one octet of the RADIUS header, so one socket can have 256 requests open. A
// slot index is socket * 256 + identifier: slot 515 is identifier 3 on socket 2.
constexpr std::uint32_t IDENTIFIERS = 256;

// inet_pton takes numeric addresses only, so a host name such as localhost ends in the usage
// error.
sockaddr_in target_address(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    throw UsageError("--host must be an IPv4 address, not \"" + host + "\"");
  return address;
}

// User plus system time of the process so far. run() takes the difference of two calls, which
// leaves the setup in the constructor, TLS handshakes included, out of the figure.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ppoll refuses a negative timeout, so a moment already past becomes 0, which means return at
// once. A wait of 1500000000 ns becomes 1 s and 500000000 ns.
timespec to_timespec(std::chrono::nanoseconds wait) {
  if (wait.count() < 0)
    wait = std::chrono::nanoseconds(0);
  timespec spec{};
  spec.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
  spec.tv_nsec = static_cast<long>(wait.count() % 1000000000);
  return spec;
}

}  // namespace

LoadGenerator::LoadGenerator(LoadgenOptions options)
    : options_(std::move(options)),
      target_(target_address(options_.host, options_.port)),
      dictionary_(radius::Dictionary::parse(DICTIONARY_TEXT, "loadgen")) {
  // A CA file selects TLS. From here on a non-empty tls_ is what the other methods test to choose
  // between the two transports.
  if (!options_.tls_ca_file.empty()) {
    tls_context_ = SSL_CTX_new(TLS_client_method());
    if (!tls_context_ ||
        SSL_CTX_load_verify_locations(tls_context_, options_.tls_ca_file.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(tls_context_, options_.tls_cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_context_, options_.tls_key_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("--tls: cannot load the certificates");
    // The handshake fails unless the server's certificate chains to the CA file loaded above.
    SSL_CTX_set_verify(tls_context_, SSL_VERIFY_PEER, nullptr);
    for (unsigned i = 0; i < options_.sockets; ++i) {
      // Left blocking on purpose: connect_tls() connects and shakes hands synchronously and
      // switches the socket to non-blocking afterwards.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
      // connect_tls() appends to tls_ and framers_, so one index selects the socket, its
      // connection and its framer in all three vectors.
      sockets_.push_back(fd);
      connect_tls(fd);
    }
  }
  for (unsigned i = 0; i < options_.sockets && tls_.empty(); ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
      throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockets_.push_back(fd);
    // Room for a burst of answers while the generator is busy sending.
    const int buffer = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    // Address and port stay zero, so the kernel picks a free source port for each socket. Separate
    // source ports are what give each socket its own 256 identifiers.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  // With 8 sockets there are 2048 slots, and the queue filled below starts 0, 256, 512 and so on
  // to 1792, then 1, 257.
  slots_.resize(static_cast<std::size_t>(options_.sockets) * IDENTIFIERS);
  // Consecutive requests go out on different sockets.
  for (std::uint32_t id = 0; id < IDENTIFIERS; ++id)
    for (std::uint32_t socket = 0; socket < options_.sockets; ++socket)
      free_slots_.push_back(socket * IDENTIFIERS + id);
}

// SSL_set_fd does not hand the descriptor over to the SSL object, so SSL_free leaves it open and
// it is closed separately.
LoadGenerator::~LoadGenerator() {
  for (SSL* tls : tls_)
    SSL_free(tls);
  if (tls_context_)
    SSL_CTX_free(tls_context_);
  for (int fd : sockets_)
    ::close(fd);
}

void LoadGenerator::connect_tls(int fd) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  SSL* tls = SSL_new(tls_context_);
  tls_.push_back(tls);
  framers_.emplace_back();
  SSL_set_fd(tls, fd);
  if (SSL_connect(tls) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string("TLS handshake: ") + text);
  }
  // Blocking handshake, then reads that return at once like the UDP sockets'.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Partial writes are off by default in OpenSSL, so a positive result means that the whole packet
// was taken. The poll is limited to 100 ms, after which the write is tried again in any case.
bool LoadGenerator::write_tls(unsigned socket_index, const std::string& packet) {
  SSL* tls = tls_[socket_index];
  while (true) {
    const int written = SSL_write(tls, packet.data(), static_cast<int>(packet.size()));
    if (written > 0)
      return true;
    const int error = SSL_get_error(tls, written);
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
      return false;
    // The same bytes must be offered again once the socket can take them.
    pollfd fd{sockets_[socket_index],
              static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&fd, 1, 100);
    // The TLS layer needs incoming data before it can write. Reading here may handle answers and
    // free other slots, but not the one being sent, which is not marked busy until the write has
    // succeeded.
    if (error == SSL_ERROR_WANT_READ)
      receive_tls(socket_index);
  }
}

// TLS delivers a byte stream, so one read may end in the middle of a packet; the framer keeps the
// rest for the next call. Reading goes on until SSL_read has nothing more, because OpenSSL can
// hold decrypted bytes that ppoll on the socket would not report.
void LoadGenerator::receive_tls(unsigned socket_index) {
  std::uint8_t buffer[16384];
  platform::net::LengthFramer& framer = framers_[socket_index];
  while (true) {
    const int size = SSL_read(tls_[socket_index], buffer, sizeof buffer);
    if (size <= 0)
      return;  // nothing more for now (or the connection ended: requests expire)
    framer.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(size)));
    try {
      while (auto packet = framer.next())
        handle_answer(socket_index, packet->data(), packet->size());
    } catch (const platform::net::FramingError&) {
      ++result_.invalid;
      return;
    }
  }
}

double LoadGenerator::seconds_since_start(Clock::time_point at) const {
  return std::chrono::duration<double>(at - start_).count();
}

LoadResult LoadGenerator::run() {
  const double cpu_before = cpu_seconds();
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.timeout_s));
  const auto duration = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.duration_s));
  // Built in the order of sockets_, so an index into fds is also the socket index that
  // receive_all() expects.
  std::vector<pollfd> fds;
  for (int fd : sockets_)
    fds.push_back(pollfd{fd, POLLIN, 0});

  start_ = Clock::now();
  bool sending = true;
  double send_end_s = 0;
  while (true) {
    auto now = Clock::now();
    // Either limit ends the sending, and 0 turns that limit off. The loop itself goes on until the
    // open requests are settled.
    if (sending && ((options_.count > 0 && result_.sent >= options_.count) ||
                    (options_.duration_s > 0 && now - start_ >= duration))) {
      sending = false;
      send_end_s = seconds_since_start(now);
    }
    bool buffer_full = false;
    // Without a nearer event the loop wakes after 5 ms, so the duration limit is noticed even when
    // no answers arrive.
    Clock::time_point next_due = now + std::chrono::milliseconds(5);
    std::uint64_t burst = 0;
    while (sending && !free_slots_.empty() &&
           (options_.outstanding == 0 || busy_ < options_.outstanding) &&
           (options_.count == 0 || result_.sent < options_.count)) {
      // The due time follows from the number sent so far, not from the previous send, so a late
      // pass catches up instead of lowering the rate. At 200 per second, request 50 is due 50 /
      // 200 = 0.25 s after the start.
      if (options_.rate > 0) {
        const auto due =
            start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(result_.sent) / options_.rate));
        now = Clock::now();
        if (now < due) {
          next_due = due;
          break;
        }
      }
      // The slot is popped only after send_next() returns true. When the socket buffer is full, it
      // stays at the front for the next attempt.
      if (!send_next(free_slots_.front())) {
        buffer_full = true;
        break;
      }
      free_slots_.pop_front();
      // Collect answers during a long burst so they do not pile up unread.
      if (++burst % 256 == 0)
        for (unsigned i = 0; i < sockets_.size(); ++i)
          receive_all(i);
    }
    // Once sending has stopped, each open request is either answered or expired here, so busy_
    // reaches 0 and the loop ends.
    expire(Clock::now());
    if (!sending && busy_ == 0)
      break;

    auto wait = next_due - Clock::now();
    // ppoll watches for readable sockets only and would not report room in the send buffer, hence
    // the short wait before trying again.
    if (buffer_full)
      wait = std::chrono::milliseconds(1);
    // The front entry is the oldest. It may belong to a request already answered, in which case
    // the wake-up merely lets expire() drop it.
    if (!deadlines_.empty())
      wait = std::min<Clock::duration>(wait, deadlines_.front().sent_at + timeout - Clock::now());
    const timespec spec = to_timespec(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    if (::ppoll(fds.data(), fds.size(), &spec, nullptr) > 0) {
      for (unsigned i = 0; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN)
          receive_all(i);
    }
  }

  // Duplicates of the last answers arrive after them.
  const auto linger_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options_.linger_s));
  while (Clock::now() < linger_end) {
    const timespec spec = to_timespec(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<Clock::duration>(linger_end - Clock::now(), std::chrono::milliseconds(10))));
    if (::ppoll(fds.data(), fds.size(), &spec, nullptr) > 0)
      for (unsigned i = 0; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN)
          receive_all(i);
  }

  // Only whole seconds of sending count, so 3.7 s gives seconds 0, 1 and 2. The resize adds zeros
  // for trailing seconds without answers, so that a stall shows up as a minimum of 0.
  const auto full_seconds = static_cast<std::size_t>(send_end_s);
  if (full_seconds > 0) {
    answers_per_second_.resize(std::max(answers_per_second_.size(), full_seconds));
    result_.min_answers_per_second = static_cast<std::int64_t>(
        *std::min_element(answers_per_second_.begin(),
                          answers_per_second_.begin() + static_cast<std::ptrdiff_t>(full_seconds)));
  }
  result_.generator_cpu_s = cpu_seconds() - cpu_before;
  return result_;
}

// Returning true means that the request was counted, even if it failed, and the caller must pop
// the slot. Returning false leaves the slot and the counters untouched.
bool LoadGenerator::send_next(std::uint32_t slot_index) {
  Slot& slot = slots_[slot_index];
  const auto identifier = static_cast<std::uint8_t>(slot_index % IDENTIFIERS);
  // A new random value for each request is what later tells two uses of the same identifier apart.
  const auto authenticator = radius::random_authenticator();
  radius::Packet request(dictionary_, radius::ACCESS_REQUEST, identifier, authenticator,
                         options_.secret);
  // The user number comes from the sent counter, which a full buffer does not advance, so the
  // retry is for the same user.
  if (!options_.user_pattern.empty())
    request.add("User-Name", user_name(options_, result_.sent));
  // The password is hidden with the request's authenticator and the shared secret, so the packet
  // has to exist first.
  if (options_.password)
    request.add("User-Password", radius::hide_password(request, *options_.password));
  request.add("NAS-Identifier", "zolmar-loadgen");
  const std::string datagram = radius::encode_request(request, options_.message_authenticator);

  const int fd = sockets_[slot_index / IDENTIFIERS];
  const auto now = Clock::now();
  // As with UDP below, a failed write counts as sent and lost. The slot is queued again at the
  // back, and run() pops the old entry at the front.
  if (!tls_.empty() && !write_tls(slot_index / IDENTIFIERS, datagram)) {
    ++result_.send_errors;
    ++result_.sent;
    ++result_.lost;
    free_slots_.push_back(slot_index);
    return true;
  }
  if (tls_.empty() && ::sendto(fd, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&target_), sizeof target_) < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
      return false;
    // Counted as sent and lost at once, so a lasting failure ends the run.
    ++result_.send_errors;
    ++result_.sent;
    ++result_.lost;
    free_slots_.push_back(slot_index);
    return true;
  }
  // The old state must be saved before it is overwritten. A use of 0 means the slot has never
  // carried a request, so there is no previous one to remember.
  slot.has_previous = slot.use > 0;
  slot.previous_answered = slot.answered;
  slot.previous_authenticator = slot.authenticator;
  slot.authenticator = authenticator;
  slot.answered = false;
  slot.busy = true;
  slot.sent_at = now;
  ++slot.use;
  // Requests are appended in sending order and share one timeout, so deadlines_ stays sorted
  // without further work.
  deadlines_.push_back(Deadline{slot_index, slot.use, now});
  ++busy_;
  ++result_.sent;
  result_.last_send_s = seconds_since_start(now);
  return true;
}

void LoadGenerator::receive_all(unsigned socket_index) {
  if (!tls_.empty()) {
    receive_tls(socket_index);
    return;
  }
  std::uint8_t buffer[radius::MAX_PACKET_SIZE];
  while (true) {
    const ssize_t size = ::recv(sockets_[socket_index], buffer, sizeof buffer, 0);
    if (size < 0)
      return;  // EAGAIN: nothing more for now
    handle_answer(socket_index, buffer, static_cast<std::size_t>(size));
  }
}

// An echoed request carries its own authenticator unchanged, in the 16 octets after code,
// identifier and length, hence the offset of 4. A real answer is checked against the request's
// authenticator and the secret. The caller must have made sure that a full header is present.
bool LoadGenerator::answers(const std::uint8_t* data, std::size_t size,
                            const radius::Authenticator& request_authenticator) const {
  if (options_.echo)
    return std::equal(request_authenticator.begin(), request_authenticator.end(), data + 4);
  return radius::verify_response_authenticator(
      std::string_view(reinterpret_cast<const char*>(data), size), request_authenticator,
      options_.secret);
}

void LoadGenerator::handle_answer(unsigned socket_index, const std::uint8_t* data,
                                  std::size_t size) {
  if (size < radius::HEADER_SIZE) {
    ++result_.invalid;
    return;
  }
  // The second octet is the identifier. Together with the socket it gives the slot, so identifier
  // 3 on socket 2 is slot 515.
  const std::uint32_t slot_index = socket_index * IDENTIFIERS + data[1];
  Slot& slot = slots_[slot_index];
  if (slot.use == 0) {
    ++result_.invalid;
  } else if (answers(data, size, slot.authenticator)) {
    // The answer fits the latest request, but the slot is no longer waiting. It is a duplicate if
    // that request was answered, and late if it had expired.
    if (!slot.busy) {
      ++(slot.answered ? result_.duplicate : result_.late);
      return;
    }
    const auto now = Clock::now();
    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(now - slot.sent_at);
    result_.latencies_us.push_back(static_cast<std::uint32_t>(latency.count()));
    const double at = seconds_since_start(now);
    result_.last_answer_s = at;
    switch (data[0]) {
      case radius::ACCESS_ACCEPT:
        ++result_.accept;
        result_.last_accept_s = at;
        break;
      case radius::ACCESS_REJECT:
        ++result_.reject;
        break;
      case radius::ACCESS_CHALLENGE:
        ++result_.challenge;
        break;
      default:
        ++result_.other;
    }
    // Answers are grouped by whole second since the start: one at 2.4 s goes into entry 2.
    const auto second = static_cast<std::size_t>(at);
    if (answers_per_second_.size() <= second)
      answers_per_second_.resize(second + 1);
    ++answers_per_second_[second];
    slot.busy = false;
    slot.answered = true;
    --busy_;
    free_slots_.push_back(slot_index);
  } else if (slot.has_previous && answers(data, size, slot.previous_authenticator)) {
    ++(slot.previous_answered ? result_.duplicate : result_.late);
  } else {
    ++result_.invalid;
  }
}

void LoadGenerator::expire(Clock::time_point now) {
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.timeout_s));
  // The queue is in sending order, so the first entry that is not yet due ends the search.
  while (!deadlines_.empty() && deadlines_.front().sent_at + timeout <= now) {
    const Deadline deadline = deadlines_.front();
    deadlines_.pop_front();
    Slot& slot = slots_[deadline.slot];
    // Answers do not remove their deadline, so an entry may be out of date. If use 1 of a slot was
    // answered and the slot now carries use 2, the entry for use 1 must not expire the newer
    // request.
    if (slot.busy && slot.use == deadline.use) {
      ++result_.lost;
      slot.busy = false;
      slot.answered = false;
      --busy_;
      free_slots_.push_back(deadline.slot);
    }
  }
}

}  // namespace zolmar::bench
