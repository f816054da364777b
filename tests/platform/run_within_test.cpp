#include "platform/run_within.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <stdexcept>

#include "platform/no_throw.hpp"
#include "support/run_on_loop.hpp"

namespace zolmar::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Work that ends only when `gate` is cancelled, as a socket wait ends when the
// socket is closed.
asio::awaitable<void> wait_on(asio::steady_timer& gate, bool& ended) {
  co_await gate.async_wait(NO_THROW);
  ended = true;
}

asio::awaitable<void> finish_at_once(bool& ran) {
  ran = true;
  co_return;
}

asio::awaitable<void> fail_at_once() {
  throw std::runtime_error("work failed");
  co_return;
}

TEST(RunWithin, WorkThatEndsInTimeGivesTrueAndItsFailure) {
  asio::io_context io;
  bool ran = false;
  EXPECT_TRUE(testing::run_on_loop(io, run_within(1h, finish_at_once(ran))));
  EXPECT_TRUE(ran);
  EXPECT_THROW(testing::run_on_loop(io, run_within(1h, fail_at_once())), std::runtime_error);
}

TEST(RunWithin, ExpiryRunsTheHookAndWaitsForTheWorkToEnd) {
  asio::io_context io;
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  bool ended = false;
  int expiries = 0;
  // A deadline already past: no wall-clock wait.
  const bool in_time = testing::run_on_loop(
      io, run_within(std::chrono::steady_clock::now() - 1s, wait_on(gate, ended), [&] {
        ++expiries;
        gate.cancel();
      }));
  EXPECT_FALSE(in_time);
  EXPECT_EQ(expiries, 1);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zolmar::platform
