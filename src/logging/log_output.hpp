#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/log_formatter.hpp"
#include "logging/log_record.hpp"

namespace zolmar {

// A destination of lines with its own level and format. Lines are formatted
// by the calling thread; only the write itself holds the output's lock, so
// every line reaches the destination whole and lines never interleave.
class LogOutput {
 public:
  LogOutput(LogLevel level, LogFormatter formatter)
      : level_(level), formatter_(std::move(formatter)) {}
  virtual ~LogOutput() = default;
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  LogLevel level() const { return level_; }

  // Writes the record when its level is at or above the output's level.
  // Never throws: a line that cannot be written is dropped.
  void handle(const LogRecord& record);

  // Closes and opens again what the output writes to, between two lines.
  void reopen();

  // Writes `text` (whole lines, each ending with a newline) as it is,
  // whatever the output's level: for callers that format their own records.
  // Never throws.
  void write_lines(std::string_view text, std::chrono::system_clock::time_point now);

 protected:
  // Hands a record of the output's level on: formats it and writes the line
  // under the lock. May throw; handle() catches.
  virtual void deliver(const LogRecord& record);
  // Called with the lock held; `line` ends with a newline.
  virtual void write_locked(std::string_view line, std::chrono::system_clock::time_point now) = 0;
  // Called with the lock held. Nothing to do for a stream that has no path.
  virtual void reopen_locked() {}

 protected:
  std::mutex mutex_;

 private:
  LogLevel level_;
  LogFormatter formatter_;
};

// Standard error, or whatever sink stands in for it.
class StandardErrorOutput final : public LogOutput {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // An empty sink writes to file descriptor 2.
  StandardErrorOutput(LogLevel level, LogFormatter formatter, Sink sink)
      : LogOutput(level, std::move(formatter)), sink_(std::move(sink)) {}

 protected:
  void write_locked(std::string_view line, std::chrono::system_clock::time_point now) override;

 private:
  Sink sink_;
};

// Hands each record's level and message, unformatted, to a function: for a
// command that prints its own report rather than a log.
class LineSinkOutput final : public LogOutput {
 public:
  using Sink = std::function<void(LogLevel level, std::string_view message)>;
  LineSinkOutput(LogLevel level, Sink sink)
      : LogOutput(level, LogFormatter(false, {})), sink_(std::move(sink)) {}

 protected:
  void deliver(const LogRecord& record) override;
  void write_locked(std::string_view, std::chrono::system_clock::time_point) override {}

 private:
  Sink sink_;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR. False on error.
bool write_fully(int fd, std::string_view data);

}  // namespace zolmar
