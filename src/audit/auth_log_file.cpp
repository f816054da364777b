/*
 * Collects record lines in one string and writes them to the rotating file in batches. The first
 * record after a flush posts a task to the executor, and later ones only append. That task,
 * reopening and destruction share one flush.
 */
#include "audit/auth_log_file.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace zolmar {

// The file's start time comes from now(), which reads clock_, so clock_ must stay declared before
// file_.
AuthLogFile::AuthLogFile(boost::asio::any_io_executor loop, std::filesystem::path path,
                         int keep_days, std::shared_ptr<AuthRecordMetrics> metrics, Clock clock)
    : loop_(std::move(loop)),
      metrics_(std::move(metrics)),
      clock_(std::move(clock)),
      file_(std::move(path), std::max(keep_days, 0), LogLevel::debug, LogFormatter(false, {}),
            now()) {
  metrics_->destination_added(DESTINATION);
}

AuthLogFile::~AuthLogFile() {
  flush();
}

std::chrono::system_clock::time_point AuthLogFile::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void AuthLogFile::write(AnswerResult, const std::string& line) {
  if (buffered_ >= MAX_BUFFERED_RECORDS) {
    metrics_->dropped(DESTINATION);
    return;
  }
  buffer_ += line;
  buffer_ += '\n';
  ++buffered_;
  if (std::exchange(flush_posted_, true))
    return;
  // The weak pointer lets the object go before the task runs; its destructor has flushed by then.
  boost::asio::post(loop_, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->flush();
  });
}

void AuthLogFile::flush() {
  flush_posted_ = false;
  if (buffer_.empty())
    return;
  file_.write_lines(buffer_, now());
  buffer_.clear();
  buffered_ = 0;
}

void AuthLogFile::reopen() {
  flush();
  file_.reopen();
}

}  // namespace zolmar
