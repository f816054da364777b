#include "platform/worker_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace zolmar::platform {

WorkerPool::WorkerPool(std::size_t max_threads, EscapedErrorHandler on_error)
    : WorkerPool(max_threads, Options{}, std::move(on_error)) {}

WorkerPool::WorkerPool(std::size_t max_threads, Options options, EscapedErrorHandler on_error)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      // At least one thread stays, so a queued job always has one to run on.
      options_{std::clamp<std::size_t>(options.kept_threads, 1, max_threads_), options.idle_time},
      on_error_(std::move(on_error)) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < options_.kept_threads; ++i) {
    start_thread_locked();
  }
}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> abandoned;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    abandoned.swap(jobs_);
    wake_all_idle_locked();
  }
  abandoned.clear();
  join();
}

void WorkerPool::run_in_worker(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (draining_ || stopping_) {
    return;
  }
  jobs_.push_back(std::move(job));
  if (!idle_.empty()) {
    Idler* idler = idle_.back();
    idle_.pop_back();
    idler->woken = true;
    idler->wake.notify_one();
    return;
  }
  if (threads_.size() < max_threads_) {
    try {
      start_thread_locked();
    } catch (const std::system_error&) {
      // The system has no thread to give now: the job waits for a running one.
    }
  }
}

void WorkerPool::wake_all_idle_locked() {
  for (Idler* idler : idle_) {
    idler->woken = true;
    idler->wake.notify_one();
  }
  idle_.clear();
}

void WorkerPool::join() {
  std::unique_lock lock(mutex_);
  draining_ = true;
  wake_all_idle_locked();
  while (!threads_.empty() || !exited_.empty()) {
    if (!exited_.empty()) {
      std::vector<std::thread> done;
      done.swap(exited_);
      lock.unlock();
      for (auto& thread : done) {
        thread.join();
      }
      lock.lock();
      continue;
    }
    // Join one running thread; it leaves once the queue is empty.
    auto node = threads_.begin();
    std::thread& thread = node->second;
    const auto id = node->first;
    lock.unlock();
    thread.join();
    lock.lock();
    threads_.erase(id);
  }
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::start_thread_locked() {
  std::thread thread([this] { work(); });
  const auto id = thread.get_id();
  threads_.emplace(id, std::move(thread));
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) {
      return;
    }
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run(job);
      job = nullptr;  // the job's captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (draining_) {
      return;
    }
    Idler self;
    idle_.push_back(&self);
    const bool woken = self.wake.wait_for(lock, options_.idle_time, [&self] { return self.woken; });
    if (!woken) {
      // Nobody handed this thread a job: it is still in the stack.
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
    }
    if (!woken && jobs_.empty() && threads_.size() > options_.kept_threads) {
      // Idle long enough: leave. This thread joins those that left before
      // it and leaves its own handle for the next one (or join()), so no
      // caller of run_in_worker ever waits for a thread to end.
      std::vector<std::thread> done;
      done.swap(exited_);
      auto node = threads_.find(std::this_thread::get_id());
      exited_.push_back(std::move(node->second));
      threads_.erase(node);
      lock.unlock();
      for (auto& thread : done) {
        thread.join();
      }
      return;
    }
  }
}

void WorkerPool::run(std::function<void()>& job) noexcept {
  try {
    job();
  } catch (...) {
    failed_jobs_.fetch_add(1, std::memory_order_relaxed);
    report_escaped_error(on_error_, "worker job");
  }
}

}  // namespace zolmar::platform
