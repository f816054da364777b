#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/redis/sentinel_master_choice.hpp"

namespace zolmar::platform::redis {
namespace {

using Ms = std::chrono::milliseconds;

net::Authority node(const std::string& host, std::uint16_t port) {
  return net::Authority{host, port};
}

std::string text(const std::optional<net::Authority>& node) {
  return node ? node->host + ":" + std::to_string(node->port.value_or(0)) : "-";
}

// A failover as the client lives it: each step is one event, then what the
// choice says next.
TEST(SentinelMasterChoice, FollowsAFailover) {
  enum class Event { answered, announced, take, connected, failed };
  struct Step {
    Event event;
    std::size_t sentinel;  // answered
    std::string node;      // announced, connected: "a" or "b"
    bool news;             // announced: news to act on
    std::string taken;     // take: "-" when nothing waits
    Ms pause;              // failed: the pause after a 400 ms back-off
    std::vector<std::size_t> order;
    std::string current;
  };
  const auto a = node("10.0.0.1", 6379);
  const auto b = node("10.0.0.2", 6379);
  const auto pick = [&](const std::string& name) { return name == "a" ? a : b; };
  const std::vector<Step> steps = {
      // Start: nothing announced, the sentinels asked in the given order.
      {Event::take, 0, "", false, "-", Ms(0), {0, 1, 2}, "-"},
      // Sentinel 0 is down; 1 answers and is asked first from now on.
      {Event::answered, 1, "", false, "", Ms(0), {1, 2, 0}, "-"},
      {Event::connected, 0, "a", false, "", Ms(0), {1, 2, 0}, "10.0.0.1:6379"},
      // An announcement of the master in use is no news.
      {Event::announced, 0, "a", false, "", Ms(0), {1, 2, 0}, "10.0.0.1:6379"},
      // The master dies: the next attempt asks again after the back-off.
      {Event::failed, 0, "", false, "", Ms(400), {1, 2, 0}, "-"},
      {Event::take, 0, "", false, "-", Ms(0), {1, 2, 0}, "-"},
      // Still the dead one from the sentinels, refused: back-off again.
      {Event::failed, 0, "", false, "", Ms(400), {1, 2, 0}, "-"},
      // The promotion is announced (twice, by two sentinels): one news.
      {Event::announced, 0, "b", true, "", Ms(0), {1, 2, 0}, "-"},
      {Event::announced, 0, "b", false, "", Ms(0), {1, 2, 0}, "-"},
      // An attempt under way when it came fails: the next starts at once.
      {Event::failed, 0, "", false, "", Ms(0), {1, 2, 0}, "-"},
      {Event::take, 0, "", false, "10.0.0.2:6379", Ms(0), {1, 2, 0}, "-"},
      {Event::take, 0, "", false, "-", Ms(0), {1, 2, 0}, "-"},
      {Event::connected, 0, "b", false, "", Ms(0), {1, 2, 0}, "10.0.0.2:6379"},
      // Back to the old one (a second failover) while connected: news.
      {Event::announced, 0, "a", true, "", Ms(0), {1, 2, 0}, "10.0.0.2:6379"},
      // Leaving b for it pauses not at all, and it is tried as announced.
      {Event::failed, 0, "", false, "", Ms(0), {1, 2, 0}, "-"},
      {Event::take, 0, "", false, "10.0.0.1:6379", Ms(0), {1, 2, 0}, "-"},
      // A sentinel answer beyond the set changes nothing.
      {Event::answered, 7, "", false, "", Ms(0), {1, 2, 0}, "-"},
  };
  SentinelMasterChoice choice(3);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.event) {
      case Event::answered:
        choice.sentinel_answered(step.sentinel);
        break;
      case Event::announced:
        EXPECT_EQ(choice.announced(pick(step.node)), step.news);
        break;
      case Event::take:
        EXPECT_EQ(text(choice.take_announced()), step.taken);
        break;
      case Event::connected:
        choice.connected(pick(step.node));
        break;
      case Event::failed:
        EXPECT_EQ(choice.failed(Ms(400)), step.pause);
        break;
    }
    EXPECT_EQ(choice.ask_order(), step.order);
    EXPECT_EQ(text(choice.current()), step.current);
  }
}

// An announcement that comes while an attempt reaches another node leaves
// that connection to be ended; one of the node reached is used up by it.
TEST(SentinelMasterChoice, AnAnnouncementDuringAnAttemptOutlivesAConnectionElsewhere) {
  SentinelMasterChoice choice(2);
  ASSERT_TRUE(choice.announced(node("b", 2)));
  choice.connected(node("a", 1));
  EXPECT_TRUE(choice.announcement_waiting());
  EXPECT_EQ(choice.failed(Ms(100)), Ms(0));
  EXPECT_EQ(text(choice.take_announced()), "b:2");

  ASSERT_TRUE(choice.announced(node("c", 3)));
  choice.connected(node("c", 3));
  EXPECT_FALSE(choice.announcement_waiting());
  EXPECT_EQ(choice.failed(Ms(100)), Ms(100));
}

}  // namespace
}  // namespace zolmar::platform::redis
