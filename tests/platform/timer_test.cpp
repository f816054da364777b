#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio_timer_factory.hpp"
#include "platform/manual_timer_factory.hpp"

namespace zolmar::platform {
namespace {

using namespace std::chrono_literals;

// The rules every TimerFactory keeps, checked on both implementations. Each
// driver moves time forward its own way: the manual factory by hand, the
// asio one by running the loop for real (short times).
struct Driver {
  virtual ~Driver() = default;
  virtual TimerFactory& factory() = 0;
  virtual void pass(Duration time) = 0;
};

struct ManualDriver : Driver {
  ManualTimerFactory timers;
  TimerFactory& factory() override { return timers; }
  void pass(Duration time) override { timers.advance(time); }
};

struct AsioDriver : Driver {
  boost::asio::io_context io;
  AsioTimerFactory timers{io.get_executor()};
  TimerFactory& factory() override { return timers; }
  void pass(Duration time) override {
    io.restart();
    io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(time));
  }
};

class TimerContract : public ::testing::TestWithParam<std::function<std::unique_ptr<Driver>()>> {
 protected:
  std::unique_ptr<Driver> driver_ = GetParam()();
};

TEST_P(TimerContract, FiresOnceAfterItsTimeAndThenRefusesCancelAndReset) {
  int calls = 0;
  auto timer = driver_->factory().call_later(500ms, [&] { ++calls; });
  driver_->pass(50ms);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(timer->active());
  driver_->pass(700ms);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(timer->active());
  EXPECT_THROW(timer->cancel(), AlreadyCalledError);
  EXPECT_THROW(timer->reset(1s), AlreadyCalledError);
  driver_->pass(200ms);
  EXPECT_EQ(calls, 1);
}

TEST_P(TimerContract, CancelledTimerNeverFiresAndRefusesCancelAndReset) {
  int calls = 0;
  auto timer = driver_->factory().call_later(50ms, [&] { ++calls; });
  timer->cancel();
  EXPECT_FALSE(timer->active());
  EXPECT_THROW(timer->cancel(), AlreadyCancelledError);
  EXPECT_THROW(timer->reset(10ms), AlreadyCancelledError);
  try {
    timer->cancel();
  } catch (const InactiveTimerError& error) {
    EXPECT_EQ(kind_name(error), "AlreadyCancelledError");
  }
  driver_->pass(200ms);
  EXPECT_EQ(calls, 0);
}

TEST_P(TimerContract, ResetCountsFromNowAndCanAlsoBringTheTimeForward) {
  std::vector<std::string> fired;
  // Times are far apart so that a slow machine cannot blur them.
  auto later = driver_->factory().call_later(400ms, [&] { fired.push_back("later"); });
  auto sooner = driver_->factory().call_later(50s, [&] { fired.push_back("sooner"); });
  driver_->pass(50ms);
  later->reset(1s);   // now due at about 1.05 s, no longer at 0.4 s
  sooner->reset(0s);  // due at once
  driver_->pass(600ms);
  EXPECT_EQ(fired, std::vector<std::string>{"sooner"});
  EXPECT_TRUE(later->active());
  driver_->pass(1s);
  EXPECT_EQ(fired, (std::vector<std::string>{"sooner", "later"}));
}

TEST_P(TimerContract, DroppedHandleStillFires) {
  int calls = 0;
  driver_->factory().call_later(10ms, [&] { ++calls; });
  driver_->pass(200ms);
  EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Factories, TimerContract,
    ::testing::Values([]() -> std::unique_ptr<Driver> { return std::make_unique<ManualDriver>(); },
                      []() -> std::unique_ptr<Driver> { return std::make_unique<AsioDriver>(); }),
    [](const auto& info) { return info.index == 0 ? "Manual" : "Asio"; });

TEST(ManualTimerFactory, AdvanceFiresDueTimersInTimeOrderIncludingOnesArmedOnTheWay) {
  ManualTimerFactory timers;
  std::vector<std::string> fired;
  timers.call_later(3s, [&] { fired.push_back("c@" + std::to_string(timers.now().count())); });
  timers.call_later(1s, [&] {
    fired.push_back("a@" + std::to_string(timers.now().count()));
    // Armed while advancing: due at 1.5, inside the window, so it fires too.
    timers.call_later(500ms, [&] { fired.push_back("b@" + std::to_string(timers.now().count())); });
  });
  timers.call_later(1s, [&] { fired.push_back("a2@" + std::to_string(timers.now().count())); });
  timers.call_later(10s, [&] { fired.push_back("never"); });

  timers.advance(3s);

  EXPECT_EQ(fired,
            (std::vector<std::string>{"a@1.000000", "a2@1.000000", "b@1.500000", "c@3.000000"}));
  EXPECT_DOUBLE_EQ(timers.now().count(), 3);
  EXPECT_EQ(timers.pending(), 1u);
}

TEST(ManualTimerFactory, NegativeTimesCountAsZero) {
  ManualTimerFactory timers;
  std::vector<std::string> fired;
  timers.call_later(0s, [&] { fired.push_back("zero"); });
  // Due at 0 like the one before it, so it fires after it, in arming order.
  timers.call_later(-5s, [&] { fired.push_back("negative"); });
  // Time does not go back, but what is due now fires.
  timers.advance(-1s);
  EXPECT_EQ(fired, (std::vector<std::string>{"zero", "negative"}));
  EXPECT_DOUBLE_EQ(timers.now().count(), 0);
}

TEST(ManualTimerFactory, FailingTimerDoesNotStopOthersAndIsRethrownAfterward) {
  ManualTimerFactory timers;
  int calls = 0;
  timers.call_later(1s, [] { throw std::runtime_error("timer failed"); });
  timers.call_later(2s, [&] { ++calls; });
  EXPECT_THROW(timers.advance(5s), std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_DOUBLE_EQ(timers.now().count(), 5);
}

TEST(AsioTimerFactory, FailingTimerGoesToHandlerAndLoopGoesOn) {
  boost::asio::io_context io;
  std::vector<std::string> reported;
  AsioTimerFactory timers(io.get_executor(), [&](std::string_view where, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.push_back(std::string(where) + ": " + e.what());
    }
  });
  int calls = 0;
  timers.call_later(0s, [] { throw std::runtime_error("timer failed"); });
  timers.call_later(10ms, [&] { ++calls; });
  io.run_for(200ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reported, std::vector<std::string>{"timer: timer failed"});
}

TEST(AsioTimerFactory, CancelFromAnotherThreadWinsOverAQueuedExpiry) {
  boost::asio::io_context io;
  AsioTimerFactory timers(io.get_executor());
  int calls = 0;
  auto timer = timers.call_later(0s, [&] { ++calls; });
  // Let the expiry become due, then cancel from elsewhere before the loop
  // gets to run it.
  std::this_thread::sleep_for(20ms);
  std::thread([&] { timer->cancel(); }).join();
  io.run_for(100ms);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(timer->active());
}

TEST(AsioTimerFactory, ArmedFromAnotherThreadFiresOnTheLoopThread) {
  boost::asio::io_context io;
  AsioTimerFactory timers(io.get_executor());
  std::thread::id fired_on;
  std::thread loop_thread;
  // Armed from this thread, run by another: the call happens there.
  timers.call_later(10ms, [&] { fired_on = std::this_thread::get_id(); });
  std::thread::id loop_id;
  loop_thread = std::thread([&] {
    loop_id = std::this_thread::get_id();
    io.run_for(200ms);
  });
  loop_thread.join();
  EXPECT_EQ(fired_on, loop_id);
}

}  // namespace
}  // namespace zolmar::platform
