/*
 * Checks a result that is completed once and awaited on an io_context. The tests either complete
 * it first and then wait, or suspend coroutines with poll(), complete it from a second thread and
 * run the loop again to see them resume. The first completion is the one that stays, and a wait
 * given up at its time limit does not count as one. The test's own thread runs the context, which
 * is why resumption can be checked by thread id.
 */
#include "platform/async_result.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/with_timeout.hpp"
#include "support/run_on_loop.hpp"

namespace zolmar::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zolmar::testing::run_on_loop;

TEST(AsyncResult, ValueCompletedBeforeTheAwait) {
  asio::io_context io;
  AsyncResult<std::string> result(io.get_executor());
  result.set_value("ready");
  EXPECT_TRUE(result.completed());
  EXPECT_EQ(run_on_loop(io, result.wait()), "ready");
  EXPECT_EQ(run_on_loop(io, result.wait()), "ready");  // waiting again gives it again
}

TEST(AsyncResult, CompletedFromAnotherThreadWhileAwaitedResumesOnLoopThread) {
  asio::io_context io;
  AsyncResult<int> result(io.get_executor());
  std::thread::id resumed_on;
  auto waiter = [&]() -> asio::awaitable<int> {
    const int value = co_await result.wait();
    resumed_on = std::this_thread::get_id();
    co_return value;
  };
  auto outcome = asio::co_spawn(io, waiter(), asio::use_future);
  io.poll();  // runs up to the suspension
  ASSERT_EQ(outcome.wait_for(0s), std::future_status::timeout);

  // The lambda completes its own copy of the result, and the waiter on the original still gets the
  // 42, so copies share one state.
  std::thread completer([result]() mutable { result.set_value(42); });
  completer.join();
  // The completing thread did not resume the coroutine itself.
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);

  // A context that ran out of work during poll() counts as stopped, and run_for() would then
  // return at once without this restart().
  io.restart();
  io.run_for(1s);
  ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), 42);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(AsyncResult, FailureIsRethrownToEveryWaiter) {
  asio::io_context io;
  AsyncResult<void> result(io.get_executor());
  int caught = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    try {
      co_await result.wait();
    } catch (const std::runtime_error& error) {
      // Matching the text as well as the type shows that the stored exception itself arrives in
      // both waiters, not some general one.
      if (std::string(error.what()) == "no luck")
        ++caught;
    }
  };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  io.poll();  // both are now suspended
  EXPECT_EQ(caught, 0);
  std::thread([&] {
    result.set_error(std::make_exception_ptr(std::runtime_error("no luck")));
  }).join();
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(caught, 2);
}

TEST(AsyncResult, SecondCompletionThrowsAndKeepsTheFirst) {
  asio::io_context io;
  AsyncResult<int> result(io.get_executor());
  result.set_value(1);
  EXPECT_THROW(result.set_value(2), AlreadyCompletedError);
  EXPECT_THROW(result.set_error(std::make_exception_ptr(std::runtime_error("x"))),
               AlreadyCompletedError);
  // Tells by its return value what set_value tells by throwing.
  EXPECT_FALSE(result.try_set_value(3));
  try {
    result.set_value(4);
  } catch (const AlreadyCompletedError& error) {
    EXPECT_EQ(kind_name(error), "AlreadyCompletedError");
  }
  EXPECT_EQ(run_on_loop(io, result.wait()), 1);
}

TEST(AsyncResult, TimeoutCancelsTheWaitAndLeavesTheResultUsable) {
  asio::io_context io;
  AsyncResult<int> result(io.get_executor());
  EXPECT_THROW(run_on_loop(io, with_timeout(result.wait(), 0.02)), AwaitTimeoutError);
  EXPECT_FALSE(result.completed());

  // The abandoned wait is gone: completing now resumes nobody twice, and a
  // new wait with time to spare gets the value.
  result.set_value(5);
  EXPECT_EQ(run_on_loop(io, with_timeout(result.wait(), 5)), 5);
}

}  // namespace
}  // namespace zolmar::platform
