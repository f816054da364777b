#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/redis/reconnect_backoff.hpp"
#include "platform/redis/redis_endpoint.hpp"

namespace zolmar::platform::redis {
namespace {

TEST(RedisEndpoint, ParsesTheUrlForms) {
  struct Case {
    std::string url;
    RedisEndpoint expected;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"redis://127.0.0.1", {false, "127.0.0.1", 6379, "", "", 0}, "redis 127.0.0.1:6379"},
      {"redis://store.example:7000/3",
       {false, "store.example", 7000, "", "", 3},
       "redis store.example:7000"},
      {"redis://:s3cret@10.0.0.5:6380",
       {false, "10.0.0.5", 6380, "", "s3cret", 0},
       "redis 10.0.0.5:6380"},
      {"rediss://proxy:p%40ss@store:6390/1",
       {true, "store", 6390, "proxy", "p@ss", 1},
       "rediss store:6390"},
      {"redis://:a@b@[::1]:6379", {false, "::1", 6379, "", "a@b", 0}, "redis [::1]:6379"},
  };
  for (const auto& c : cases) {
    const auto got = parse_redis_url(c.url);
    EXPECT_EQ(got.tls, c.expected.tls) << c.url;
    EXPECT_EQ(got.host, c.expected.host) << c.url;
    EXPECT_EQ(got.port, c.expected.port) << c.url;
    EXPECT_EQ(got.username, c.expected.username) << c.url;
    EXPECT_EQ(got.password, c.expected.password) << c.url;
    EXPECT_EQ(got.db, c.expected.db) << c.url;
    EXPECT_EQ(got.display(), c.display) << c.url;
  }
}

TEST(RedisEndpoint, RefusesBadUrlsWithoutShowingThePassword) {
  const std::vector<std::string> bad = {
      "memcache://host",     "redis://",    "redis://:topsecret@", "redis://h:0",
      "redis://h:70000",     "redis://h:",  "redis://h/x",         "redis://h/-1",
      "redis://topsecret@h", "redis://:@h", "redis://[::1",        "redis://:top%zzsecret@h",
  };
  for (const auto& url : bad) {
    try {
      (void)parse_redis_url(url);
      ADD_FAILURE() << url << " accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
  }
}

TEST(ReconnectBackoff, DoublesUpToTheMaximumAndStartsAgainAfterSuccess) {
  using Ms = std::chrono::milliseconds;
  ReconnectBackoff backoff(Ms(100), Ms(1000));
  struct Step {
    bool success;
    Ms pause;  // after a failure
  };
  const std::vector<Step> steps = {{false, Ms(100)}, {false, Ms(200)},  {false, Ms(400)},
                                   {false, Ms(800)}, {false, Ms(1000)}, {false, Ms(1000)},
                                   {true, Ms(0)},    {false, Ms(100)},  {false, Ms(200)}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].success) {
      backoff.succeeded();
      EXPECT_EQ(backoff.failures(), 0u);
    } else {
      EXPECT_EQ(backoff.next_failure(), steps[i].pause) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace zolmar::platform::redis
