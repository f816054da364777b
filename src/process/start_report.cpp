/*
 * Carries one line from the daemon to its launcher over a connected pair of stream sockets. Both
 * processes inherit both ends across the fork, and each closes the one it does not use:
 * keep_daemon_side() in the daemon, await() in the launcher. ready() and failed() go through
 * send(), and await() collects bytes until a line break and lets parse() judge them. A descriptor
 * of -1 means closed or moved away, which makes repeated closing harmless.
 */
#include "process/start_report.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zolmar {

namespace {

void close_fd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

}  // namespace

StartReport StartReport::open() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  return StartReport(fds[0], fds[1]);
}

StartReport::StartReport(StartReport&& other) noexcept
    : launcher_fd_(std::exchange(other.launcher_fd_, -1)),
      daemon_fd_(std::exchange(other.daemon_fd_, -1)) {}

StartReport& StartReport::operator=(StartReport&& other) noexcept {
  if (this != &other) {
    close_fd(launcher_fd_);
    close_fd(daemon_fd_);
    launcher_fd_ = std::exchange(other.launcher_fd_, -1);
    daemon_fd_ = std::exchange(other.daemon_fd_, -1);
  }
  return *this;
}

StartReport::~StartReport() {
  close_fd(launcher_fd_);
  close_fd(daemon_fd_);
}

// While the daemon held a copy of the launcher's end, its sends could not notice that the launcher
// had gone.
void StartReport::keep_daemon_side() {
  close_fd(launcher_fd_);
}

void StartReport::send(std::string_view kind, std::string_view line) {
  if (daemon_fd_ < 0)
    return;
  std::string message(kind);
  message += ' ';
  // Room is kept for the line break, without which parse() reports `ended`. After "ready " (6
  // bytes) the line keeps at most 4096 - 6 - 1 = 4089 bytes.
  message += line.substr(0, MAX_MESSAGE - message.size() - 1);
  message += '\n';
  std::string_view rest = message;
  while (!rest.empty()) {
    const ssize_t sent = ::send(daemon_fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    // The launcher is gone (or gave up waiting): nobody is left to tell.
    if (sent <= 0)
      break;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  close_fd(daemon_fd_);
}

StartReport::Outcome StartReport::await(std::chrono::milliseconds limit) {
  // Must come before the wait: with this copy open, the daemon's death would not show as end of
  // file and the launcher would sit out the whole limit.
  close_fd(daemon_fd_);
  if (launcher_fd_ < 0)
    return {Outcome::Kind::ended, {}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string message;
  char buffer[512];
  for (;;) {
    // Computed afresh on each pass, so interruptions and partial reads do not extend the limit.
    // The cast drops fractions: less than 1 ms left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return {Outcome::Kind::timed_out, {}};
    pollfd ready{launcher_fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR)
      continue;
    if (polled < 0)
      return {Outcome::Kind::ended, {}};
    if (polled == 0)
      return {Outcome::Kind::timed_out, {}};
    const ssize_t n = ::read(launcher_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // End of file or a read error. No line break has arrived by now, so parse() returns `ended`.
    if (n <= 0)
      break;
    message.append(buffer, static_cast<std::size_t>(n));
    // A stream may deliver the message in pieces, so reading goes on until the line is complete or
    // the size cap is reached.
    if (message.find('\n') != std::string::npos || message.size() >= MAX_MESSAGE)
      break;
  }
  close_fd(launcher_fd_);
  return parse(message);
}

StartReport::Outcome StartReport::parse(std::string_view message) {
  message = message.substr(0, MAX_MESSAGE);
  const auto end = message.find('\n');
  if (end == std::string_view::npos)
    return {Outcome::Kind::ended, {}};
  message = message.substr(0, end);
  const auto space = message.find(' ');
  // Without a space the whole line is the kind: "ready" alone gives `ready` with an empty line.
  const std::string_view kind = message.substr(0, space);
  std::string line;
  if (space != std::string_view::npos) {
    for (const char c : message.substr(space + 1)) {
      // As a signed char, bytes from 0x80 up would be negative and dropped as control characters;
      // this keeps UTF-8 text intact.
      const auto octet = static_cast<unsigned char>(c);
      if (octet >= 0x20 && octet != 0x7f)
        line += c;
    }
  }
  if (kind == "ready")
    return {Outcome::Kind::ready, std::move(line)};
  if (kind == "failed")
    return {Outcome::Kind::failed, std::move(line)};
  return {Outcome::Kind::ended, {}};
}

}  // namespace zolmar
