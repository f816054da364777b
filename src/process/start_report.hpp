#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zolmar {

// How the process that ran `start` learns whether the daemon it launched
// serves: a local socket pair made before the first fork. The daemon writes
// one message, "ready <line>" once it serves or "failed <line>" when it gives
// up; the launcher prints the line and exits with the matching status. A
// daemon that ends without writing closes its end, which the launcher sees
// at once. A socket rather than a pipe: the daemon sends without SIGPIPE if
// the launcher is gone.
class StartReport {
 public:
  // What the launcher learned.
  struct Outcome {
    enum class Kind {
      ready,
      failed,
      // The daemon's end closed without a message: it ended before it
      // served, or it lost the report.
      ended,
      timed_out,
    };
    Kind kind = Kind::ended;
    std::string line;
    bool operator==(const Outcome&) const = default;
  };

  // A message is one line; anything beyond is not ours.
  static constexpr std::size_t MAX_MESSAGE = 4096;

  // Throws std::system_error when the socket pair cannot be made.
  static StartReport open();

  StartReport(StartReport&& other) noexcept;
  StartReport& operator=(StartReport&& other) noexcept;
  StartReport(const StartReport&) = delete;
  StartReport& operator=(const StartReport&) = delete;
  ~StartReport();

  // The launcher: lets go of the daemon's end, then waits for the message
  // within `limit`, or for the daemon's end to close.
  Outcome await(std::chrono::milliseconds limit);

  // The daemon: lets go of the launcher's end (after the first fork).
  void keep_daemon_side();
  // The daemon: sends the message once and closes its end. Later calls do
  // nothing.
  void ready(std::string_view line) { send("ready", line); }
  void failed(std::string_view line) { send("failed", line); }

  // The message's meaning; what the launcher reads as the daemon sent it.
  // Bytes beyond the first line break, and control characters in the line,
  // are dropped: the line goes to a terminal.
  static Outcome parse(std::string_view message);

 private:
  StartReport(int launcher_fd, int daemon_fd) : launcher_fd_(launcher_fd), daemon_fd_(daemon_fd) {}
  void send(std::string_view kind, std::string_view line);

  int launcher_fd_ = -1;
  int daemon_fd_ = -1;
};

}  // namespace zolmar
