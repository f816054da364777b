#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace zolmar::testing {

// A unix datagram socket bound at a path, as systemd's notify socket or a
// syslog daemon's /dev/log: the test reads what the daemon sends there.
class UnixDatagramReceiver {
 public:
  explicit UnixDatagramReceiver(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.string().copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The daemon may have left root by the time it sends.
    ::chmod(path_.c_str(), 0666);
  }
  ~UnixDatagramReceiver() { ::close(fd_); }

  bool bound() const { return bound_; }
  const std::filesystem::path& path() const { return path_; }

  // The next message, or nothing within `wait`.
  std::optional<std::string> next(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0)
      return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0)
      return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace zolmar::testing
