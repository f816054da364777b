#include "process/memory_trimmer.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/manual_timer_factory.hpp"

namespace zolmar {
namespace {

// The trim repeats at its interval for as long as the trimmer lives, and a
// trimmer that is gone leaves no timer behind that would call into it.
TEST(MemoryTrimmer, TrimsAtEveryIntervalWhileItLives) {
  auto timers = std::make_shared<platform::ManualTimerFactory>();
  int trims = 0;
  auto trimmer = std::make_shared<MemoryTrimmer>(timers, 60, [&] { ++trims; });
  trimmer->start();
  timers->advance(59);
  EXPECT_EQ(trims, 0);
  timers->advance(1);
  EXPECT_EQ(trims, 1);
  timers->advance(120);
  EXPECT_EQ(trims, 3);

  trimmer.reset();
  timers->advance(600);
  EXPECT_EQ(trims, 3);
  EXPECT_EQ(timers->pending(), 0u);
}

}  // namespace
}  // namespace zolmar
