#include "platform/run_within.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/no_throw.hpp"
#include "support/run_on_loop.hpp"

namespace zolmar::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Work that ends only when `gate` is cancelled, as a socket wait ends when the
// socket is closed; it gives the error its wait ended with.
asio::awaitable<boost::system::error_code> wait_on(asio::steady_timer& gate) {
  auto [ec] = co_await gate.async_wait(NO_THROW);
  co_return ec;
}

// The same, deaf to cancellation: it ends only when `gate` is cancelled, so a
// cancellation reaches the time limit's watch well before the work ends.
asio::awaitable<boost::system::error_code> wait_deaf(asio::steady_timer& gate) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto [ec] = co_await gate.async_wait(NO_THROW);
  co_return ec;
}

asio::awaitable<std::string> answer_at_once() {
  co_return "answer";
}

asio::awaitable<std::string> fail_at_once() {
  throw std::runtime_error("work failed");
  co_return "";
}

asio::awaitable<void> finish_at_once(bool& ran) {
  ran = true;
  co_return;
}

TEST(RunWithin, WorkThatEndsInTimeGivesItsValueOrItsFailure) {
  asio::io_context io;
  EXPECT_EQ(testing::run_on_loop(io, run_within(1h, answer_at_once())), "answer");
  EXPECT_THROW(testing::run_on_loop(io, run_within(1h, fail_at_once())), std::runtime_error);
  bool ran = false;
  EXPECT_TRUE(testing::run_on_loop(io, run_within(1h, finish_at_once(ran))));
  EXPECT_TRUE(ran);
}

TEST(RunWithin, ExpiryRunsTheHookAndWaitsForTheWorkToEnd) {
  asio::io_context io;
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  int expiries = 0;
  // A deadline already past: no wall-clock wait. The work still gives a
  // value once the hook ends it, and that value is not taken for an answer.
  const auto outcome = testing::run_on_loop(
      io, run_within(std::chrono::steady_clock::now() - 1s, wait_on(gate), [&] {
        ++expiries;
        gate.cancel();
      }));
  EXPECT_EQ(outcome, std::nullopt);
  EXPECT_EQ(expiries, 1);
}

TEST(RunWithin, CancellingTheAwaiterCancelsTheWorkAndIsNoTimeOut) {
  asio::io_context io;
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  asio::cancellation_signal cancel;
  int expiries = 0;
  bool ended = false;
  std::optional<boost::system::error_code> outcome;
  asio::co_spawn(io, run_within(1h, wait_deaf(gate), [&] { ++expiries; }),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr failure,
                                                  std::optional<boost::system::error_code> result) {
                                                ended = true;
                                                EXPECT_EQ(failure, nullptr);
                                                outcome = result;
                                              }));
  io.poll();
  ASSERT_FALSE(ended);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_FALSE(ended);  // the work has not ended yet
  gate.cancel();
  io.restart();
  io.poll();
  ASSERT_TRUE(ended);
  // The work's own outcome, not nullopt: the time did not run out.
  EXPECT_EQ(outcome, std::optional(boost::system::error_code(asio::error::operation_aborted)));
  EXPECT_EQ(expiries, 0);
}

}  // namespace
}  // namespace zolmar::platform
