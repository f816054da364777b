/*
 * Gives the logging tests fixed or hand-moved time, a time zone and a directory that are undone at
 * the end of a scope, and a collector for written lines. The zone guard changes the environment of
 * the whole process, so guards must be nested and not used from several threads at once.
 */
#pragma once

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace zolmar::testing {

using Clock = std::chrono::system_clock;

// 2024-05-01 10:00:00,123 UTC
inline Clock::time_point may_first_10am() {
  using namespace std::chrono;
  // The milliseconds are not zero, so a test can see that they are printed.
  return sys_days{year{2024} / May / 1} + hours{10} + milliseconds{123};
}

// Fixes the time zone for the duration of a test and puts the previous one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ"))
      old_ = old, had_old_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_old_ = false;
};

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a buffer it may
    // change.
    std::string pattern = (std::filesystem::temp_directory_path() / "zolmar-log-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Collects what the logger writes to standard error, one entry per write.
class CapturedLines {
 public:
  // Copies the text under the lock, as several threads may log at once.
  void add(std::string_view text) {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(text);
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

// A clock the test moves by hand.
class ManualClock {
 public:
  explicit ManualClock(Clock::time_point start) : ticks_(start.time_since_epoch().count()) {}
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  void set(Clock::time_point time) { ticks_.store(time.time_since_epoch().count()); }

 private:
  // Atomic, so that a logging thread can read the time while the test sets it.
  std::atomic<Clock::rep> ticks_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  // A last line without a newline still counts, while a closing newline adds no empty line: "a\nb"
  // gives two entries and "a\n" one.
  if (from < text.size())
    lines.push_back(text.substr(from));
  return lines;
}

}  // namespace zolmar::testing
