#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "audit/auth_records.hpp"
#include "logging/midnight_rotating_file.hpp"
#include "metrics/auth_record_metrics.hpp"

namespace zolmar {

// The records file (logs/authentications.log), rotated at midnight UTC and
// kept `keep_days` rotated files like the main log, mode 0640. A record is
// only appended to a buffer; the buffer is written in one call once the
// current turn of the loop is done, so a burst of answers costs one write.
// A buffer that already holds MAX_BUFFERED_RECORDS drops the record and
// counts it (destination "file"). What is left is written when the file
// goes away. Used on the loop thread only; always owned by a shared_ptr.
class AuthLogFile final : public AuthRecordDestination,
                          public std::enable_shared_from_this<AuthLogFile> {
 public:
  static constexpr std::size_t MAX_BUFFERED_RECORDS = 10000;
  static constexpr const char* FILE_NAME = "authentications.log";
  static constexpr const char* DESTINATION = "file";

  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens (creates) `path`; throws std::system_error when it cannot. An empty
  // clock is the system clock.
  AuthLogFile(boost::asio::any_io_executor loop, std::filesystem::path path, int keep_days,
              std::shared_ptr<AuthRecordMetrics> metrics, Clock clock = {});
  ~AuthLogFile() override;

  void write(AnswerResult result, const std::string& line) override;
  void reopen() override;
  // Writes the buffer now.
  void flush();

  std::size_t buffered() const { return buffered_; }

 private:
  std::chrono::system_clock::time_point now() const;

  boost::asio::any_io_executor loop_;
  std::shared_ptr<AuthRecordMetrics> metrics_;
  Clock clock_;
  MidnightRotatingFile file_;
  std::string buffer_;
  std::size_t buffered_ = 0;
  bool flush_posted_ = false;
};

}  // namespace zolmar
