#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/authority.hpp"

namespace zolmar::platform::redis {

// The sentinels that watch a store's master and replicas and tell where the
// master is. They are reached over plain TCP.
struct SentinelSet {
  // Each with its port (26379 when the URL gives none).
  std::vector<net::Authority> nodes;
  // The name the sentinels monitor the master under.
  std::string master_name;
  // Empty: the sentinels get no AUTH. Not the store's own password: the
  // sentinels may have one of their own.
  std::string password;
};

// Where a Redis store is and how to log in to it, from a URL
// redis://[[user]:password@]host[:port][/db] or rediss://... (TLS), or
// redis-sentinel://[[user]:password@]host:port[,host:port...]/master[/db] or
// rediss-sentinel://... (TLS to the store, not to the sentinels).
struct RedisEndpoint {
  bool tls = false;
  std::string host;
  std::uint16_t port = 6379;
  // Empty: no AUTH. A user name is sent only with a password.
  std::string username;
  std::string password;
  // SELECT after connecting when not 0.
  std::int64_t db = 0;
  // Set when the master is found through sentinels; host and port are then
  // empty and the store is wherever the sentinels say its master is.
  std::optional<SentinelSet> sentinels;

  // "redis 127.0.0.1:6379", "rediss host:6380" or "redis-sentinel mymaster":
  // for log lines; never the password.
  std::string display() const;
};

// Throws std::invalid_argument with a reason that never holds the password.
RedisEndpoint parse_redis_url(std::string_view url);

}  // namespace zolmar::platform::redis
