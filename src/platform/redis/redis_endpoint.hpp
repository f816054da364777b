#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolmar::platform::redis {

// Where a Redis store is and how to log in to it, from a URL
// redis://[[user]:password@]host[:port][/db] or rediss://... (TLS).
struct RedisEndpoint {
  bool tls = false;
  std::string host;
  std::uint16_t port = 6379;
  // Empty: no AUTH. A user name is sent only with a password.
  std::string username;
  std::string password;
  // SELECT after connecting when not 0.
  std::int64_t db = 0;

  // "redis 127.0.0.1:6379" or "rediss host:6380": for log lines; never the
  // password.
  std::string display() const;
};

// Throws std::invalid_argument with a reason that never holds the password.
RedisEndpoint parse_redis_url(std::string_view url);

}  // namespace zolmar::platform::redis
