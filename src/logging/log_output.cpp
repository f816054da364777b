/*
 * Carries a record from the level check through formatting to the output's own write step, with a
 * mutex around whatever touches the destination. LineSinkOutput replaces the middle part and
 * passes the bare message on.
 */
#include "logging/log_output.hpp"

#include <unistd.h>

#include <cerrno>

namespace zolmar {

void LogOutput::handle(const LogRecord& record) {
  if (record.level < level_)
    return;
  try {
    deliver(record);
  } catch (...) {
    // A logging failure must never take down the caller's flow.
  }
}

void LogOutput::deliver(const LogRecord& record) {
  // Formats before taking the lock, so threads wait for each other only while writing. The newline
  // is added here so that line and ending go out under one lock.
  std::string line = formatter_.format(record);
  line += '\n';
  std::lock_guard lock(mutex_);
  write_locked(line, record.time);
}

void LineSinkOutput::deliver(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  sink_(record.level, record.message);
}

// Takes finished text: no level check, no formatting and no newline added.
void LogOutput::write_lines(std::string_view text, std::chrono::system_clock::time_point now) {
  try {
    std::lock_guard lock(mutex_);
    write_locked(text, now);
  } catch (...) {
    // Like a line of the log: never the caller's failure.
  }
}

void LogOutput::reopen() {
  std::lock_guard lock(mutex_);
  reopen_locked();
}

void StandardErrorOutput::write_locked(std::string_view line,
                                       std::chrono::system_clock::time_point) {
  if (sink_) {
    sink_(line);
  } else {
    write_fully(STDERR_FILENO, line);
  }
}

bool write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data: if 60 of 100 bytes go out, the next round sends the
    // other 40. An interrupted call is repeated, while another error returns false, possibly with
    // part of the data already written.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace zolmar
