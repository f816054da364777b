/*
 * Feeds a log file that rotates at midnight with records carrying chosen timestamps, then compares
 * the directory's file names and contents with what rotation should leave behind. Time enters
 * through the records and the constructor argument, so no test has to wait for a real midnight.
 * The fixture pins the time zone and supplies a temporary directory and the log path. The last
 * test goes through Logger instead, with an injected clock and a log file left over from an
 * earlier day.
 */
#include "logging/midnight_rotating_file.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log_test_support.hpp"
#include "logging/logger.hpp"

namespace zolmar {
namespace {

using namespace std::chrono;
using namespace zolmar::testing;
namespace fs = std::filesystem;

// The parts are simply added to midnight UTC, so milliseconds may exceed 999: 23 h, 59 min and
// 59'999 ms give 23:59:59.999.
Clock::time_point utc(year_month_day day, hours h = hours{0}, minutes m = minutes{0},
                      milliseconds ms = milliseconds{0}) {
  return sys_days{day} + h + m + ms;
}

// Splits the time into whole seconds and the nanoseconds left over, as timespec requires. The cast
// rounds toward zero, so the time must not lie before 1970, or tv_nsec would turn negative. A
// failed ASSERT leaves only this helper, not the calling test.
void set_mtime(const fs::path& path, Clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec = times[1].tv_nsec =
      static_cast<long>(duration_cast<nanoseconds>(since_epoch - secs).count());
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is written out before the caller goes on.
void touch(const fs::path& path, const std::string& content) {
  std::ofstream(path) << content;
}

// Lines are just the message, so file contents are easy to compare.
class RotatingFileTest : public ::testing::Test {
 protected:
  // The log file does not exist yet when the tests call this, so now alone fixes the first
  // rotation point: 23:59 on May 1 gives midnight of May 2.
  std::unique_ptr<MidnightRotatingFile> open(int backup_count, Clock::time_point now) {
    return std::make_unique<MidnightRotatingFile>(file_, backup_count, LogLevel::debug,
                                                  LogFormatter(false, ""), now);
  }
  static void write(MidnightRotatingFile& out, Clock::time_point when, std::string_view message) {
    out.handle(LogRecord{when, LogLevel::info, "c", message});
  }
  // The second space after INFO pads the level to the five characters of DEBUG.
  static std::string line(std::string_view time, std::string_view message) {
    return std::string(time) + " - INFO  - " + std::string(message) + "\n";
  }
  // Directory iteration has no guaranteed order, so the names are sorted to make them comparable.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      result.push_back(entry.path().filename().string());
    }
    std::sort(result.begin(), result.end());
    return result;
  }

  // Expected dates and midnights are in UTC, whatever zone the machine uses.
  ScopedTimeZone utc_{"UTC"};
  TempDir dir_;
  // Initialized from dir_, so it must stay declared after it.
  fs::path file_ = dir_.path() / "proxy.log";
};

TEST_F(RotatingFileTest, MidnightCrossedWhileRunning) {
  const auto out = open(0, utc(2024y / May / 1, hours{23}, minutes{59}));
  EXPECT_EQ(out->rotation_point(), utc(2024y / May / 2));
  write(*out, utc(2024y / May / 1, hours{23}, minutes{59}, milliseconds{59'999}), "a");
  write(*out, utc(2024y / May / 2), "b");  // exactly at the rotation point
  write(*out, utc(2024y / May / 2, hours{23}, minutes{59}), "c");
  EXPECT_EQ(out->rotation_point(), utc(2024y / May / 3));
  // Two idle days: the rotated file is named after the day that ended at the
  // rotation point, and the next point is the midnight after the late line.
  write(*out, utc(2024y / May / 4, hours{8}), "d");
  EXPECT_EQ(out->rotation_point(), utc(2024y / May / 5));

  EXPECT_EQ(read_file(dir_.path() / "proxy.log.2024-05-01"), line("2024-05-01 23:59:59,999", "a"));
  EXPECT_EQ(read_file(dir_.path() / "proxy.log.2024-05-02"),
            line("2024-05-02 00:00:00,000", "b") + line("2024-05-02 23:59:00,000", "c"));
  EXPECT_EQ(read_file(file_), line("2024-05-04 08:00:00,000", "d"));
  // There is no file for May 3: a late line causes one rotation, not one for each midnight missed.
  EXPECT_THAT(names(),
              ::testing::ElementsAre("proxy.log", "proxy.log.2024-05-01", "proxy.log.2024-05-02"));
}

TEST_F(RotatingFileTest, ExistingFileOfTheRotatedNameIsReplaced) {
  touch(dir_.path() / "proxy.log.2024-05-01", "stale\n");
  const auto out = open(0, utc(2024y / May / 1, hours{12}));
  write(*out, utc(2024y / May / 1, hours{12}), "a");
  write(*out, utc(2024y / May / 2, hours{1}), "b");
  // Comparing the whole content proves that the stale text was replaced, not appended to.
  EXPECT_EQ(read_file(dir_.path() / "proxy.log.2024-05-01"), line("2024-05-01 12:00:00,000", "a"));
}

TEST_F(RotatingFileTest, BackupCountKeepsTheNewestRotatedFiles) {
  struct Case {
    int backup_count;
    std::size_t kept;
  };
  // After the rotation there are eight dated files, the seven made below plus April 30. A count of
  // 7 drops April 23, 2 leaves April 29 and 30, 9 has nothing to drop, and 0 means no limit.
  for (const Case c : {Case{7, 7}, Case{0, 8}, Case{2, 2}, Case{9, 8}}) {
    SCOPED_TRACE(c.backup_count);
    // The cases share one directory, so each starts by emptying it.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      fs::remove(entry.path());
    // Seven rotated files from earlier days, and files that only look similar.
    for (int day = 23; day <= 29; ++day) {
      touch(dir_.path() / ("proxy.log.2024-04-" + std::to_string(day)), "old\n");
    }
    // Each name breaks the pattern in one way: another base name, a suffix after the date, no
    // date, a one-digit month, an extra leading letter. The 2020 dates are older than the real
    // backups, so a loose match would delete these first.
    const std::vector<std::string> unrelated = {"other.log.2020-01-01", "proxy.log.2020-01-01.gz",
                                                "proxy.log.old", "proxy.log.2020-1-01",
                                                "xproxy.log.2020-01-01"};
    for (const auto& name : unrelated)
      touch(dir_.path() / name, "keep\n");

    const auto out = open(c.backup_count, utc(2024y / April / 30, hours{9}));
    write(*out, utc(2024y / April / 30, hours{9}), "a");
    write(*out, utc(2024y / May / 1, hours{0}, minutes{5}), "b");  // rotates to 2024-04-30

    std::vector<std::string> expected = unrelated;
    expected.push_back("proxy.log");
    const std::vector<std::string> rotated = {"proxy.log.2024-04-23", "proxy.log.2024-04-24",
                                              "proxy.log.2024-04-25", "proxy.log.2024-04-26",
                                              "proxy.log.2024-04-27", "proxy.log.2024-04-28",
                                              "proxy.log.2024-04-29", "proxy.log.2024-04-30"};
    // The list runs from oldest to newest, so its last c.kept entries are the survivors.
    expected.insert(expected.end(), rotated.end() - static_cast<std::ptrdiff_t>(c.kept),
                    rotated.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
  }
}

// What a log rotation tool does: move the file away, then ask for a reopen.
TEST_F(RotatingFileTest, ReopenAfterTheFileWasMovedAwayStartsANewFile) {
  const auto out = open(0, utc(2024y / May / 1, hours{12}));
  write(*out, utc(2024y / May / 1, hours{12}), "a");
  // A rename does not affect an already open descriptor, which is why the next line still lands in
  // the moved file.
  fs::rename(file_, dir_.path() / "proxy.log.1");
  write(*out, utc(2024y / May / 1, hours{12}), "b");  // still the moved file
  out->reopen();
  write(*out, utc(2024y / May / 1, hours{13}), "c");
  out->reopen();  // with the file in place: appends to it
  write(*out, utc(2024y / May / 1, hours{14}), "d");

  EXPECT_EQ(read_file(dir_.path() / "proxy.log.1"),
            line("2024-05-01 12:00:00,000", "a") + line("2024-05-01 12:00:00,000", "b"));
  EXPECT_EQ(read_file(file_),
            line("2024-05-01 13:00:00,000", "c") + line("2024-05-01 14:00:00,000", "d"));
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(RotatingFileTest, UnopenableFileFailsConstruction) {
  // The parent directory does not exist and is not created on demand, so opening fails.
  EXPECT_THROW(MidnightRotatingFile(dir_.path() / "missing" / "proxy.log", 0, LogLevel::debug,
                                    LogFormatter(false, ""), Clock::now()),
               std::system_error);
}

TEST(RotatingFileSetUpTest, FileLastWrittenDaysAgoRotatesAtTheFirstLine) {
  const ScopedTimeZone zone("UTC");
  TempDir dir;
  fs::create_directory(dir.path() / "logs");
  const auto file = dir.path() / "logs" / "proxy.log";
  touch(file, "from the last run\n");
  // Must come after touch, since writing sets the modification time to the present. April 28,
  // 22:30 puts the rotation point at midnight of April 29, long past by May 1, so the first line
  // rotates the file under the April 28 date.
  set_mtime(file, utc(2024y / April / 28, hours{22}, minutes{30}));

  ManualClock clock(utc(2024y / May / 1, hours{10}));
  CapturedLines captured;
  // The lambdas refer to the local clock and captured, so the environment is reset before the test
  // returns.
  Logger::set_environment({dir.path(), [&] { return clock.now(); },
                           [&](std::string_view line) { captured.add(line); }});
  Logger::init("rotation_setup", "proxy.log", 7, false, "v");
  Logger("rotation_setup.main").info_flat("first line of this run");
  Logger("rotation_setup").shutdown();
  Logger::set_environment({});

  EXPECT_EQ(read_file(dir.path() / "logs" / "proxy.log.2024-04-28"), "from the last run\n");
  EXPECT_EQ(read_file(file), "2024-05-01 10:00:00,000 - INFO  - first line of this run\n");
}

}  // namespace
}  // namespace zolmar
