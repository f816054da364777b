#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/authority.hpp"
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
      {"redis://127.0.0.1", {false, "127.0.0.1", 6379, "", "", 0, {}}, "redis 127.0.0.1:6379"},
      {"redis://store.example:7000/3",
       {false, "store.example", 7000, "", "", 3, {}},
       "redis store.example:7000"},
      {"redis://:s3cret@10.0.0.5:6380",
       {false, "10.0.0.5", 6380, "", "s3cret", 0, {}},
       "redis 10.0.0.5:6380"},
      {"rediss://proxy:p%40ss@store:6390/1",
       {true, "store", 6390, "proxy", "p@ss", 1, {}},
       "rediss store:6390"},
      {"redis://:a@b@[::1]:6379", {false, "::1", 6379, "", "a@b", 0, {}}, "redis [::1]:6379"},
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

TEST(RedisEndpoint, ParsesSentinelUrls) {
  struct Case {
    std::string url;
    bool tls;
    std::vector<std::string> nodes;  // host:port
    std::string master;
    std::string username;
    std::string password;
    std::int64_t db;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"redis-sentinel://127.0.0.1:26379/mymaster",
       false,
       {"127.0.0.1:26379"},
       "mymaster",
       "",
       "",
       0,
       "redis-sentinel mymaster"},
      {"rediss-sentinel://proxy:p%40ss@s1:26380,s2,[::1]:26381/store-a/4",
       true,
       {"s1:26380", "s2:26379", "[::1]:26381"},
       "store-a",
       "proxy",
       "p@ss",
       4,
       "rediss-sentinel store-a"},
      {"redis-sentinel://:a@b@s1:1/m", false, {"s1:1"}, "m", "", "a@b", 0, "redis-sentinel m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = parse_redis_url(c.url);
    ASSERT_TRUE(got.sentinels.has_value());
    std::vector<std::string> nodes;
    for (const auto& node : got.sentinels->nodes)
      nodes.push_back(net::authority_text(node.host, node.port.value_or(0)));
    EXPECT_EQ(got.tls, c.tls);
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(got.sentinels->master_name, c.master);
    EXPECT_EQ(got.sentinels->password, "");
    EXPECT_EQ(got.username, c.username);
    EXPECT_EQ(got.password, c.password);
    EXPECT_EQ(got.db, c.db);
    EXPECT_EQ(got.display(), c.display);
  }
}

TEST(RedisEndpoint, RefusesBadSentinelUrlsWithoutShowingThePassword) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"redis-sentinel://", "no sentinel is given"},
      {"redis-sentinel:///m", "no sentinel is given"},
      {"redis-sentinel://:topsecret@/m", "no sentinel is given"},
      {"redis-sentinel://s1:26379", "the master name is missing"},
      {"redis-sentinel://s1:26379/", "the master name is missing"},
      {"redis-sentinel://s1,,s2/m", "a sentinel address is empty"},
      {"redis-sentinel://s1,/m", "a sentinel address is empty"},
      {"redis-sentinel://s1:0/m", "a sentinel address is invalid"},
      {"redis-sentinel://s1:x/m", "a sentinel address is invalid"},
      {"redis-sentinel://[::1/m", "a sentinel address is invalid"},
      {"redis-sentinel://s1/m/x", "the database must be a number"},
      {"redis-sentinel://s1/m/-2", "the database must be a number"},
      {"redis-sentinel://topsecret@s1/m", "the part before '@'"},
      {"redis-sentinel://:@s1/m", "the password is empty"},
      {"rediss-sentinel://:top%zzsecret@s1/m", "a bad percent escape"},
      {"sentinel://s1/m", "it must be \"memory\""},
  };
  for (const auto& [url, reason] : bad) {
    try {
      (void)parse_redis_url(url);
      ADD_FAILURE() << url << " accepted";
    } catch (const std::invalid_argument& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(reason), std::string::npos) << url << ": " << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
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
