#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/escaped_error_handler.hpp"

namespace boost::asio {
class thread_pool;
}

namespace zolmar::platform {

// Threads for blocking work (HTTP calls) that must not hold the loop.
// Nobody waits for a job: each handles its own failures, and one that escapes
// anyway ends that job only (counted, handed to `on_error`).
//
// Size the pool for the number of jobs that may block at the same time: a
// job waits for a free thread, so N blocking jobs on fewer threads run in
// waves.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads, EscapedErrorHandler on_error = {});
  // Abandons jobs not yet started and waits for the running ones.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` for the next free thread; callable from any thread.
  void run_in_worker(std::function<void()> job);

  // Waits until every queued job has run; the pool takes no work afterwards.
  void join();

  std::size_t size() const { return size_; }
  std::uint64_t failed_jobs() const { return failed_jobs_.load(); }

 private:
  std::size_t size_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  EscapedErrorHandler on_error_;
  std::atomic<std::uint64_t> failed_jobs_{0};
};

}  // namespace zolmar::platform
