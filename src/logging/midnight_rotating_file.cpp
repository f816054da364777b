/*
 * Appends log lines to a file and moves it aside under a dated name once midnight UTC has passed.
 * No timer is involved: write_locked compares each line's time with rotation_at_, rotates first if
 * that is due, then writes. Writing, rotating and reopening run under the base class's lock, which
 * guards the descriptor and the deadline.
 */
#include "logging/midnight_rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace zolmar {
namespace {

// Checks only the shape of the date, so 2024-99-99 passes. The size test comes first and keeps
// name[base.size()] in range.
bool is_rotated_name(std::string_view name, std::string_view base) {
  // "<base>.YYYY-MM-DD"
  if (name.size() != base.size() + 11 || !name.starts_with(base) || name[base.size()] != '.') {
    return false;
  }
  const std::string_view date = name.substr(base.size() + 1);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9'))
      return false;
  }
  return true;
}

}  // namespace

// The result is strictly later than `time`: exactly midnight on 2 March gives midnight on 3 March.
std::chrono::system_clock::time_point next_midnight_utc(
    std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time) + std::chrono::days{1};
}

std::string utc_date(std::chrono::system_clock::time_point time) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(time)};
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(day.year()),
                              static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

MidnightRotatingFile::MidnightRotatingFile(std::filesystem::path path, int backup_count,
                                           LogLevel level, LogFormatter formatter, TimePoint now)
    : LogOutput(level, std::move(formatter)), path_(std::move(path)), backup_count_(backup_count) {
  TimePoint last_written = now;
  struct stat info {};
  // An existing file's last write sets the deadline, so a restart doesn't skip a rotation: a file
  // last written on 1 March and opened on 2 March is rotated before its first new line.
  if (::stat(path_.c_str(), &info) == 0) {
    const auto since_epoch =
        std::chrono::seconds{info.st_mtim.tv_sec} + std::chrono::nanoseconds{info.st_mtim.tv_nsec};
    last_written = TimePoint{std::chrono::duration_cast<TimePoint::duration>(since_epoch)};
  }
  if (!open()) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot open log file " + path_.string());
  }
  rotation_at_ = next_midnight_utc(last_written);
}

MidnightRotatingFile::~MidnightRotatingFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool MidnightRotatingFile::open() {
  // Never through a symbolic link: root opens the file in a directory that
  // belonged to the daemon's unprivileged user on an earlier run.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  return fd_ >= 0;
}

void MidnightRotatingFile::reopen_locked() {
  if (fd_ >= 0)
    ::close(fd_);
  // When the path can't be opened now, the next line tries again.
  open();
}

void MidnightRotatingFile::write_locked(std::string_view line, TimePoint now) {
  if (now >= rotation_at_)
    rotate(now);
  // A failed open is tried again for each line; until one succeeds, lines are dropped.
  if (fd_ < 0 && !open())
    return;
  write_fully(fd_, line);
}

void MidnightRotatingFile::rotate(TimePoint now) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Named after the deadline, not `now`: if rotation was due at midnight on 2 March but the next
  // line comes on 5 March, the file is still dated 1 March.
  const std::string day_that_ended = utc_date(rotation_at_ - std::chrono::days{1});
  std::filesystem::path rotated = path_;
  rotated += "." + day_that_ended;
  // rename() replaces an existing file of that name. When the move fails the
  // lines go on into the current file rather than being lost.
  std::error_code ignored;
  std::filesystem::rename(path_, rotated, ignored);
  open();
  rotation_at_ = next_midnight_utc(now);
  // A count of 0 keeps every rotated file.
  if (backup_count_ > 0)
    prune_rotated_files();
}

void MidnightRotatingFile::prune_rotated_files() const {
  const std::string base = path_.filename().string();
  std::vector<std::filesystem::path> rotated;
  const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : ".";
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (is_rotated_name(it->path().filename().string(), base))
      rotated.push_back(it->path());
  }
  // This also keeps the unsigned subtraction below from wrapping.
  if (rotated.size() <= static_cast<std::size_t>(backup_count_))
    return;
  // Year-month-day names sort oldest first, so the shortened list holds the files to delete: with
  // five files and a count of three, the two oldest.
  std::sort(rotated.begin(), rotated.end());
  rotated.resize(rotated.size() - static_cast<std::size_t>(backup_count_));
  for (const auto& old : rotated)
    std::filesystem::remove(old, error);
}

}  // namespace zolmar
