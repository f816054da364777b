/*
 * Checks a one-time completion that coroutines await up to a deadline. A Waiter spawns one such
 * wait and records how it ended; settle() then runs the loop's ready handlers, so the tests move
 * in steps: start, settle, complete or cancel, settle, look. A wait can end with a value, with an
 * error, or with neither when the deadline passes first. The tests also take away the waiter, its
 * loop or the Completion itself in the middle of a wait.
 */
#include "platform/completion.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace zolmar::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One coroutine awaiting a Completion, and what it saw.
template <typename T>
struct Waiter {
  // Stays false until the coroutine has finished. It tells a wait still pending from one that
  // ended with neither value nor error.
  bool ended = false;
  std::optional<T> value;
  std::exception_ptr error;
  asio::cancellation_signal cancel;

  // The handler keeps a pointer to this Waiter and the slot belongs to its cancel signal, so the
  // Waiter must stay in place until the coroutine has ended or its loop is gone.
  void start(asio::io_context& io, Completion<T>& completion, Clock::time_point deadline) {
    asio::co_spawn(io, completion.wait_until(deadline),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [this](std::exception_ptr failure, std::optional<T> result) {
                         ended = true;
                         error = failure;
                         value = std::move(result);
                       }));
  }

  // The failure as the type E, nullopt when there is none or another.
  template <typename E>
  std::optional<E> error_as() const {
    // The type is found by rethrowing: a failure that is an E is returned as a copy, and another
    // one ends in the catch-all and gives nullopt.
    try {
      if (error)
        std::rethrow_exception(error);
    } catch (const E& failure) {
      return failure;
    } catch (...) {
    }
    return std::nullopt;
  }

  // The failure's text, "" when there is none.
  std::string error_text() const {
    try {
      if (error)
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "";
  }
};

// Runs what is ready on the loop, without waiting for any time to pass.
void settle(asio::io_context& io) {
  // Without this, a loop that had stopped for lack of work would leave newly queued handlers
  // alone, and poll() would return at once.
  io.restart();
  io.poll();
}

// Both are fixed once, at program start. An hour is far beyond what these tests take, so a wait
// until FAR does not end by time.
const auto FAR = Clock::now() + 1h;
const auto PAST = Clock::now() - 1s;

TEST(Completion, ValueReachesTheWaiterWhetherItCameBeforeOrDuringTheWait) {
  asio::io_context io;
  {
    Completion<std::string> before;
    EXPECT_TRUE(before.complete("bind answer"));
    Waiter<std::string> waiter;
    // A value already there wins even over a deadline already past.
    waiter.start(io, before, PAST);
    settle(io);
    EXPECT_TRUE(waiter.ended);
    EXPECT_EQ(waiter.value, "bind answer");
  }
  {
    Completion<std::string> during;
    Waiter<std::string> waiter;
    waiter.start(io, during, FAR);
    settle(io);
    EXPECT_FALSE(waiter.ended);
    EXPECT_TRUE(during.complete("bind answer"));
    // Only the first completion counts.
    EXPECT_FALSE(during.complete("late answer"));
    EXPECT_FALSE(during.fail(std::make_exception_ptr(std::runtime_error("closed"))));
    settle(io);
    EXPECT_TRUE(waiter.ended);
    EXPECT_EQ(waiter.value, "bind answer");
    EXPECT_EQ(waiter.error, nullptr);
  }
}

TEST(Completion, DeadlineFirstGivesNothingAndLeavesTheCompletionOpen) {
  asio::io_context io;
  Completion<std::string> completion;
  Waiter<std::string> late;
  late.start(io, completion, PAST);
  settle(io);
  // Ended with no value and no error is how a passed deadline shows. A failure would have set
  // error.
  EXPECT_TRUE(late.ended);
  EXPECT_EQ(late.value, std::nullopt);
  EXPECT_EQ(late.error, nullptr);

  EXPECT_TRUE(completion.complete("answer"));
  Waiter<std::string> next;
  next.start(io, completion, FAR);
  settle(io);
  EXPECT_EQ(next.value, "answer");
}

TEST(Completion, SignalAndErrorReachEveryWaiterAndEveryLaterOne) {
  struct Case {
    const char* name;
    bool fails;
  };
  // std::monostate carries no data, so the gate is a bare signal. It can be given to several
  // waiters, unlike the string in the next test.
  for (const Case& c : {Case{"opened", false}, Case{"refused", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Completion<std::monostate> gate;
    Waiter<std::monostate> first;
    Waiter<std::monostate> second;
    first.start(io, gate, FAR);
    second.start(io, gate, FAR);
    settle(io);
    if (c.fails)
      gate.fail(std::make_exception_ptr(std::runtime_error("TLS refused")));
    else
      gate.complete({});
    Waiter<std::monostate> later;
    later.start(io, gate, FAR);
    settle(io);
    for (const auto* waiter : {&first, &second, &later}) {
      EXPECT_TRUE(waiter->ended);
      EXPECT_EQ(waiter->value.has_value(), !c.fails);
      EXPECT_EQ(waiter->error_text(), c.fails ? "TLS refused" : "");
    }
  }
}

TEST(Completion, ValueThatIsNotTriviallyCopiedGoesToOneWaiterOnly) {
  asio::io_context io;
  Completion<std::string> completion;
  Waiter<std::string> first;
  Waiter<std::string> second;
  first.start(io, completion, FAR);
  second.start(io, completion, FAR);
  settle(io);
  // Both waiters are suspended by now. The one that started first gets the string, the other an
  // error.
  completion.complete("entries");
  settle(io);
  EXPECT_EQ(first.value, "entries");
  // Rather than an empty string that looks like an answer.
  EXPECT_EQ(second.value, std::nullopt);
  EXPECT_EQ(second.error_text(), "the value of a Completion was taken twice");
}

TEST(Completion, CancelledOrDestroyedWaiterLeavesNothingBehind) {
  asio::io_context io;
  Completion<std::string> completion;

  Waiter<std::string> cancelled;
  cancelled.start(io, completion, FAR);
  settle(io);
  // The emit only asks the wait to stop; the coroutine finishes on the loop, so ended is read
  // after another settle().
  cancelled.cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  ASSERT_TRUE(cancelled.ended);
  const auto aborted = cancelled.error_as<boost::system::system_error>();
  ASSERT_TRUE(aborted.has_value()) << cancelled.error_text();
  EXPECT_EQ(aborted->code(), asio::error::operation_aborted);

  {
    // Its loop goes away with the waiter suspended: the frame is destroyed.
    Waiter<std::string> destroyed;
    // Declared after the Waiter and therefore destroyed before it: the suspended frame goes while
    // the handler's target and its cancellation signal still exist.
    asio::io_context gone;
    destroyed.start(gone, completion, FAR);
    settle(gone);
  }

  // Waking the two gone waiters would touch freed timers (ASan would say).
  EXPECT_TRUE(completion.complete("answer"));
  Waiter<std::string> next;
  next.start(io, completion, FAR);
  settle(io);
  EXPECT_EQ(next.value, "answer");
}

TEST(Completion, DestroyedCompletionFailsItsWaitersAsABrokenPromise) {
  asio::io_context io;
  // The optional lets the test end the Completion's life at a chosen moment, with the waiter
  // suspended on it.
  std::optional<Completion<std::string>> completion(std::in_place);
  Waiter<std::string> waiter;
  waiter.start(io, *completion, FAR);
  settle(io);
  completion.reset();
  settle(io);
  ASSERT_TRUE(waiter.ended);
  const auto broken = waiter.error_as<std::future_error>();
  ASSERT_TRUE(broken.has_value()) << waiter.error_text();
  EXPECT_EQ(broken->code(), std::future_errc::broken_promise);
}

}  // namespace
}  // namespace zolmar::platform
