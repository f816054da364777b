#include "platform/worker_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <utility>

namespace zolmar::platform {

WorkerPool::WorkerPool(std::size_t threads, EscapedErrorHandler on_error)
    : size_(std::max<std::size_t>(threads, 1)),
      pool_(std::make_unique<boost::asio::thread_pool>(size_)),
      on_error_(std::move(on_error)) {}

WorkerPool::~WorkerPool() {
  pool_->stop();
  pool_->join();
}

void WorkerPool::run_in_worker(std::function<void()> job) {
  boost::asio::post(*pool_, [this, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      failed_jobs_.fetch_add(1, std::memory_order_relaxed);
      report_escaped_error(on_error_, "worker job");
    }
  });
}

void WorkerPool::join() {
  pool_->join();
}

}  // namespace zolmar::platform
