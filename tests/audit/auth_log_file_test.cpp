/*
 * Checks the authentication log file with a hand-set clock, a temporary directory and an event
 * loop that runs only when a test calls turn(). Records are written to the file object first and
 * reach the disk on the next turn, so the tests look at both sides of that moment. The drop
 * counter is read from the text the metrics registry exposes. The last test puts the file behind
 * the dispatcher, beside a second destination held in memory.
 */
#include "audit/auth_log_file.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "audit/auth_records.hpp"
#include "logging/log_test_support.hpp"
#include "platform/metrics/registry.hpp"

namespace zolmar {
namespace {

using namespace std::chrono;
using namespace zolmar::testing;
namespace fs = std::filesystem;

// Members are built in the order declared: path_ needs dir_, and metrics_ needs registry_. The log
// file reads clock_ through this, so it must not outlive the fixture.
class AuthLogFileTest : public ::testing::Test {
 protected:
  std::shared_ptr<AuthLogFile> open(int keep_days = 7) {
    return std::make_shared<AuthLogFile>(io_.get_executor(), path_, keep_days, metrics_,
                                         [this] { return clock_.now(); });
  }
  // Runs what the loop has queued, as the end of a loop turn would.
  void turn() {
    // poll() runs what is ready without waiting. Once out of work the context counts as stopped,
    // and without restart() the next turn would run nothing.
    io_.poll();
    io_.restart();
  }
  // Gives the counter's value as text, or "absent" when the series is not exposed, so that a
  // missing series is not mistaken for 0.
  std::string dropped() const {
    const std::string exposition = registry_->exposition();
    const std::string series = "zolmarauthproxy_auth_records_dropped_total{destination=\"file\"} ";
    const auto at = exposition.find(series);
    if (at == std::string::npos)
      return "absent";
    // The value runs from the end of the series name to the line break, so a line ending in a
    // space and 3 gives "3".
    return exposition.substr(at + series.size(), exposition.find('\n', at) - at - series.size());
  }

  boost::asio::io_context io_;
  TempDir dir_;
  fs::path path_ = dir_.path() / AuthLogFile::FILE_NAME;
  ManualClock clock_{sys_days{2026y / December / 18} + hours{9}};
  std::shared_ptr<platform::metrics::Registry> registry_ =
      std::make_shared<platform::metrics::Registry>();
  std::shared_ptr<AuthRecordMetrics> metrics_ = std::make_shared<AuthRecordMetrics>(registry_);
};

TEST_F(AuthLogFileTest, RecordsOfOneLoopTurnGoOutTogetherAfterIt) {
  auto file = open();
  file->write(AnswerResult::accept, R"({"n":1})");
  file->write(AnswerResult::reject, R"({"n":2})");
  // Nothing is written while the turn that made the records goes on.
  EXPECT_EQ(read_file(path_), "");
  // The empty file alone could also mean lost records; the count shows that both are waiting.
  EXPECT_EQ(file->buffered(), 2u);
  turn();
  EXPECT_EQ(read_file(path_), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(file->buffered(), 0u);
  // A write after a finished turn has to schedule a new one and append to the file, not start it
  // over.
  file->write(AnswerResult::challenge, R"({"n":3})");
  turn();
  EXPECT_EQ(read_file(path_), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");

  // Lines name users and addresses: the daemon's user and group only.
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // st_mode also holds the file type, which the mask removes.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(dropped(), "0");
}

TEST_F(AuthLogFileTest, AFullBufferDropsAndCountsAndWhatIsLeftIsWrittenAtTheEnd) {
  auto file = open();
  // No turn runs inside the loop, so the buffer fills up and exactly the last three records find
  // no room.
  for (std::size_t i = 0; i < AuthLogFile::MAX_BUFFERED_RECORDS + 3; ++i)
    file->write(AnswerResult::reject, "r" + std::to_string(i));
  EXPECT_EQ(file->buffered(), AuthLogFile::MAX_BUFFERED_RECORDS);
  EXPECT_EQ(dropped(), "3");
  turn();
  // The buffer has room again.
  file->write(AnswerResult::reject, "after");
  EXPECT_EQ(dropped(), "3");
  // No turn follows the last write, so "after" can reach the file only through the destructor.
  file.reset();
  const auto lines = split_lines(read_file(path_));
  ASSERT_EQ(lines.size(), AuthLogFile::MAX_BUFFERED_RECORDS + 1);
  EXPECT_EQ(lines.front(), "r0");
  // Together with r0 in front, this shows that the newest records were dropped and the older ones
  // kept.
  EXPECT_EQ(lines[AuthLogFile::MAX_BUFFERED_RECORDS - 1],
            "r" + std::to_string(AuthLogFile::MAX_BUFFERED_RECORDS - 1));
  EXPECT_EQ(lines.back(), "after");
}

TEST_F(AuthLogFileTest, RotatesAtMidnightUtcAndKeepsTheConfiguredDays) {
  auto file = open(2);
  const auto day = [](year_month_day date) { return sys_days{date}; };
  // One second before midnight, so this record still belongs to the 18th.
  clock_.set(day(2026y / December / 18) + hours{23} + minutes{59} + seconds{59});
  file->write(AnswerResult::accept, "18th");
  turn();
  // Each pass moves the clock past a midnight before writing, so the write finds a new day and the
  // previous day's file is set aside under its own date.
  for (auto date : {2026y / December / 19, 2026y / December / 20, 2026y / December / 21}) {
    clock_.set(day(date) + minutes{1});
    file->write(AnswerResult::accept, std::to_string(static_cast<unsigned>(date.day())) + "th");
    turn();
  }
  // The text is the day number plus a fixed "th", hence "21th". The current day keeps the plain
  // file name and is not one of the two kept days.
  EXPECT_EQ(read_file(path_), "21th\n");
  EXPECT_EQ(read_file(dir_.path() / "authentications.log.2026-12-20"), "20th\n");
  EXPECT_EQ(read_file(dir_.path() / "authentications.log.2026-12-19"), "19th\n");
  // Two rotated days kept: the 18th is gone.
  EXPECT_FALSE(fs::exists(dir_.path() / "authentications.log.2026-12-18"));
}

// The dispatcher counts every record once and gives each destination the
// same line.
TEST_F(AuthLogFileTest, RecordsAreCountedByResultAndReasonAndReachEveryDestination) {
  AuthRecords records(metrics_);
  auto first = open();
  records.add_destination(first);
  // Stores the result beside the line, so the test sees both arguments the dispatcher passed.
  struct Lines : AuthRecordDestination {
    void write(AnswerResult result, const std::string& line) override {
      seen.emplace_back(std::string(to_string(result)) + " " + line);
    }
    std::vector<std::string> seen;
  };
  auto second = std::make_shared<Lines>();
  records.add_destination(second);
  AuthRecord record;
  record.user = "alice";
  record.result = AnswerResult::reject;
  record.reason = AnswerReason::code_rejected;
  // The same record goes out twice, so the counter must show 2 and each destination must hold two
  // equal lines.
  records.write(record);
  records.write(record);
  // The file needs a loop turn before its lines can be read back.
  turn();
  const std::string line = to_json_line(record);
  EXPECT_EQ(read_file(path_), line + "\n" + line + "\n");
  EXPECT_THAT(second->seen, ::testing::ElementsAre("reject " + line, "reject " + line));
  EXPECT_THAT(registry_->exposition(),
              ::testing::HasSubstr("zolmarauthproxy_auth_records_total{result=\"reject\",reason="
                                   "\"code_rejected\"} 2\n"));
}

}  // namespace
}  // namespace zolmar
