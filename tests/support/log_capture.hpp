#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_messages.hpp"
#include "logging/logger.hpp"

namespace zolmar::testing {

// Sets logging up once for the test binary (debug level, the real catalogue,
// no log file) and keeps every line written to standard error, so tests can
// assert on what the code under test logged.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }

  // Forgets the lines and the counts of limited lines held back so far.
  void clear() {
    Logger::flush_all_suppressed();
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Lines whose text contains `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> found;
    for (auto& line : lines()) {
      if (line.find(part) != std::string::npos)
        found.push_back(line);
    }
    return found;
  }

  bool contains(std::string_view part) const { return !matching(part).empty(); }

 private:
  LogCapture() {
    LogEnvironment environment;
    environment.standard_error = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      std::string text(line);
      if (!text.empty() && text.back() == '\n')
        text.pop_back();
      lines_.push_back(std::move(text));
    };
    Logger::set_environment(std::move(environment));
    Logger::init("zolmar", "", 0, true, "test", log_messages());
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zolmar::testing
