/*
 * Checks how a count of milliseconds is written as seconds in words.
 */
#include "platform/duration_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zolmar::platform {
namespace {

TEST(SecondsText, WholeAndFractionalSeconds) {
  using std::chrono::milliseconds;
  // Only exactly 1000 ms takes the singular. The fraction keeps its leading zeros and drops the
  // trailing ones: 10005 ms is 10 s and 5 ms, so "10.005", while 1500 ms gives "1.5" rather than
  // "1.500".
  for (const auto& [duration, text] :
       std::vector<std::pair<milliseconds, std::string>>{{milliseconds(1000), "1 second"},
                                                         {milliseconds(2000), "2 seconds"},
                                                         {milliseconds(250), "0.25 seconds"},
                                                         {milliseconds(1500), "1.5 seconds"},
                                                         {milliseconds(10'005), "10.005 seconds"},
                                                         {milliseconds(0), "0 seconds"}}) {
    EXPECT_EQ(seconds_text(duration), text) << duration.count();
  }
}

}  // namespace
}  // namespace zolmar::platform
