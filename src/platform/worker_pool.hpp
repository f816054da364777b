#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/escaped_error_handler.hpp"

namespace zolmar::platform {

// Threads for blocking work (HTTP calls) that must not hold the loop.
// Nobody waits for a job: each handles its own failures, and one that escapes
// anyway ends that job only (counted, handed to `on_error`).
//
// The pool grows with demand: a job that finds no idle thread gets a new one,
// up to `max_threads`, so N blocking jobs run at once instead of in waves. A
// thread idle for `idle_time` leaves again, down to `kept_threads` (at least
// one), so a burst does not leave hundreds of threads behind. A job goes to
// the thread that went idle last: under a steady trickle the same few threads
// take the work and the others reach their idle time and leave. Beyond
// `max_threads` (or when the system refuses another thread) jobs wait for a
// free thread.
class WorkerPool {
 public:
  struct Options {
    std::size_t kept_threads = 4;
    std::chrono::milliseconds idle_time{30000};
  };

  explicit WorkerPool(std::size_t max_threads, EscapedErrorHandler on_error = {});
  WorkerPool(std::size_t max_threads, Options options, EscapedErrorHandler on_error = {});
  // Abandons jobs not yet started and waits for the running ones.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` for an idle thread, starting one when none is idle; callable
  // from any thread.
  void run_in_worker(std::function<void()> job);

  // Waits until every queued job has run; the pool takes no work afterwards.
  void join();

  // The most threads the pool runs at once.
  std::size_t size() const { return max_threads_; }
  // Threads alive now.
  std::size_t threads() const;
  std::uint64_t failed_jobs() const { return failed_jobs_.load(); }

 private:
  // An idle thread's place in the stack of idle threads.
  struct Idler {
    std::condition_variable wake;
    bool woken = false;
  };
  void start_thread_locked();
  void wake_all_idle_locked();
  void work();
  void run(std::function<void()>& job) noexcept;

  const std::size_t max_threads_;
  const Options options_;
  EscapedErrorHandler on_error_;
  std::atomic<std::uint64_t> failed_jobs_{0};

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  // Threads that left after idling, to be joined by the next one to leave.
  std::vector<std::thread> exited_;
  // Idle threads, the one that went idle last at the back.
  std::vector<Idler*> idle_;
  bool draining_ = false;  // join(): finish the queue, then leave
  bool stopping_ = false;  // destructor: drop the queue, leave
};

}  // namespace zolmar::platform
