#include "platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace zolmar::platform {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ThrowingJobEndsOnlyItself) {
  std::atomic<int> reported{0};
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2, [&](std::string_view where, std::exception_ptr) {
      if (where == "worker job")
        ++reported;
    });
    pool.run_in_worker([] { throw std::runtime_error("job failed"); });
    pool.run_in_worker([] { throw 7; });
    for (int i = 0; i < 10; ++i)
      pool.run_in_worker([&] { ++ran; });
    pool.join();
    EXPECT_EQ(pool.failed_jobs(), 2u);
  }
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(reported.load(), 2);
}

// Every job blocks until all of them are running at the same time: this only
// finishes when the pool really runs `size` jobs at once, not in waves.
TEST(WorkerPool, LargePoolRunsAllBlockingJobsAtOnce) {
  constexpr int kJobs = 256;
  WorkerPool pool(kJobs);
  EXPECT_EQ(pool.size(), static_cast<std::size_t>(kJobs));
  std::mutex mutex;
  std::condition_variable all_in;
  int running = 0;
  int finished = 0;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kJobs; ++i) {
    pool.run_in_worker([&] {
      std::unique_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
      if (++running == kJobs)
        all_in.notify_all();
      // A bounded wait: a pool that runs jobs in waves fails instead of hanging.
      if (all_in.wait_for(lock, 20s, [&] { return running == kJobs; }))
        ++finished;
    });
  }
  pool.join();
  EXPECT_EQ(finished, kJobs);
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kJobs));
}

// A burst starts threads as its jobs need them; once it is over, the idle ones
// leave down to the kept number, and the pool still serves the next burst.
TEST(WorkerPool, GrowsForABurstAndShrinksWhenIdle) {
  constexpr int kJobs = 32;
  WorkerPool pool(64, WorkerPool::Options{2, 100ms});
  EXPECT_EQ(pool.threads(), 2u);
  for (int round = 0; round < 2; ++round) {
    // Shared with the jobs, which may still be unlocking when the round ends.
    struct Round {
      std::mutex mutex;
      std::condition_variable all_in;
      int running = 0;
      std::atomic<int> finished{0};
    };
    auto state = std::make_shared<Round>();
    for (int i = 0; i < kJobs; ++i) {
      pool.run_in_worker([state] {
        std::unique_lock lock(state->mutex);
        if (++state->running == kJobs)
          state->all_in.notify_all();
        if (state->all_in.wait_for(lock, 20s, [&] { return state->running == kJobs; }))
          ++state->finished;
      });
    }
    auto& finished = state->finished;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (finished.load() < kJobs && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // All of them ran at once, so the pool had grown to kJobs threads.
    ASSERT_EQ(finished.load(), kJobs) << "round " << round;
    while (pool.threads() > 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.threads(), 2u) << "round " << round;
  }
}

}  // namespace
}  // namespace zolmar::platform
