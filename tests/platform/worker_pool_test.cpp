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

// After a burst, a steady trickle of short jobs needs one thread or two: the
// rest must still leave, so the trickle may not keep every thread busy in turn.
TEST(WorkerPool, ShrinksAfterABurstWhileATrickleOfJobsGoesOn) {
  constexpr int kBurst = 32;
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Declared after the pool, so the burst's jobs are let go before the pool
  // waits for them, also when an assertion ends the test early.
  WorkerPool pool(64, WorkerPool::Options{2, 200ms});
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { flag->store(true); }
  } release_on_exit{release};
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kBurst; ++i) {
    pool.run_in_worker([release, started] {
      ++*started;
      while (!release->load())
        std::this_thread::sleep_for(1ms);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (started->load() < kBurst && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started->load(), kBurst);
  ASSERT_GE(pool.threads(), static_cast<std::size_t>(kBurst));
  release->store(true);

  // One job every 5 ms for 1.5 s: every idle thread would get one within
  // 200 ms if the jobs went round all of them.
  auto ran = std::make_shared<std::atomic<int>>(0);
  const auto trickle_end = std::chrono::steady_clock::now() + 1500ms;
  int sent = 0;
  while (std::chrono::steady_clock::now() < trickle_end) {
    pool.run_in_worker([ran] { ++*ran; });
    ++sent;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(pool.threads(), 4u);
  pool.join();
  EXPECT_EQ(ran->load(), sent);
}

}  // namespace
}  // namespace zolmar::platform
