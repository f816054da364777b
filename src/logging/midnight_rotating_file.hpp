#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "logging/log_output.hpp"

namespace zolmar {

// The log file. Rotates at midnight UTC: the first line written at or after
// the rotation point moves the file to "<name>.YYYY-MM-DD" (the UTC date of
// the day that just ended; an older file of that name is replaced), starts a
// new file, and keeps only the newest `backup_count` rotated files (0 keeps
// all). The first rotation point is the midnight after the file's last
// modification, or after `now` for a new file, so a file left over from an
// earlier run is rotated under the date it was last written. Files are
// created with mode 0640: lines name users, clients and addresses.
class MidnightRotatingFile final : public LogOutput {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Opens `path` for appending, creating it. Throws std::system_error when
  // the file cannot be opened.
  MidnightRotatingFile(std::filesystem::path path, int backup_count, LogLevel level,
                       LogFormatter formatter, TimePoint now);
  ~MidnightRotatingFile() override;

  TimePoint rotation_point() const { return rotation_at_; }

 protected:
  void write_locked(std::string_view line, TimePoint now) override;
  // Opens the path anew, creating the file when a rotation tool moved it.
  void reopen_locked() override;

 private:
  void rotate(TimePoint now);
  void prune_rotated_files() const;
  bool open();

  std::filesystem::path path_;
  int backup_count_;
  int fd_ = -1;
  TimePoint rotation_at_;
};

// The first midnight UTC strictly after `time`.
std::chrono::system_clock::time_point next_midnight_utc(std::chrono::system_clock::time_point time);

// "YYYY-MM-DD" of `time` in UTC.
std::string utc_date(std::chrono::system_clock::time_point time);

}  // namespace zolmar
