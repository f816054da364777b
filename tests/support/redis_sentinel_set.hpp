#pragma once

// Test fixture: a Redis store watched by sentinels, all on 127.0.0.1 with
// free ports: a master, a replica and three sentinels (quorum 2), with a
// short down-after time so that a failover takes a few seconds. Every
// process is stopped by its pid. Header-only.
//
//   zolmar::testing::RedisSentinelSet set("store-pass", "sentinel-pass");
//   ... set.url() ... set.node(0).kill(); ...
//   set.master_port(1) == set.node(1).port()  // promoted, as sentinel 1 says

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/await_condition.hpp"
#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/redis_server.hpp"
#include "support/temporary_directory.hpp"

namespace zolmar::testing {

class RedisSentinelSet {
 public:
  static constexpr const char* MASTER_NAME = "mymaster";

  // `sentinel_password`: the sentinels' own (requirepass), none when empty.
  explicit RedisSentinelSet(std::string password, std::string sentinel_password = {})
      : password_(std::move(password)), sentinel_password_(std::move(sentinel_password)) {
    RedisServerOptions master;
    master.password = password_;
    // Both nodes may be replicas one day: both log in to the master.
    master.extra_args = {"--masterauth", password_};
    nodes_[0] = std::make_unique<RedisServer>(master);
    RedisServerOptions replica = master;
    replica.extra_args.insert(replica.extra_args.end(),
                              {"--replicaof", "127.0.0.1", std::to_string(nodes_[0]->port())});
    nodes_[1] = std::make_unique<RedisServer>(replica);
    for (std::size_t i = 0; i < sentinels_.size(); ++i) {
      sentinel_ports_[i] = unused_tcp_port();
      start_sentinel(i);
    }
    // A failover needs a replica in sync and the sentinels knowing of each
    // other (they meet through the master's channel).
    const bool ready = await_condition(
        [&] {
          if (nodes_[1]->cli({"INFO", "replication"}).find("master_link_status:up") ==
              std::string::npos)
            return false;
          for (std::size_t i = 0; i < sentinels_.size(); ++i) {
            const auto master = sentinel_cli(i, {"SENTINEL", "master", MASTER_NAME});
            if (master.find("num-other-sentinels\n2\n") == std::string::npos ||
                master.find("num-slaves\n1\n") == std::string::npos)
              return false;
          }
          return true;
        },
        std::chrono::seconds(30));
    if (!ready)
      throw std::runtime_error("the sentinels did not come to know the store");
  }
  RedisSentinelSet(const RedisSentinelSet&) = delete;
  RedisSentinelSet& operator=(const RedisSentinelSet&) = delete;
  ~RedisSentinelSet() {
    for (auto& sentinel : sentinels_)
      sentinel.stop();
  }

  // "redis-sentinel://:PASSWORD@127.0.0.1:S1,127.0.0.1:S2,127.0.0.1:S3/mymaster".
  std::string url() const {
    std::string url = "redis-sentinel://:" + password_ + "@";
    for (std::size_t i = 0; i < sentinel_ports_.size(); ++i)
      url += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(sentinel_ports_[i]);
    return url + "/" + MASTER_NAME;
  }

  // Node 0 starts as the master, node 1 as its replica.
  RedisServer& node(std::size_t index) { return *nodes_[index]; }
  int sentinel_port(std::size_t index) const { return sentinel_ports_[index]; }
  // The master's port as the sentinel `via` reports it; 0 when it cannot say.
  int master_port(std::size_t via = 0) const {
    const auto answer = sentinel_cli(via, {"SENTINEL", "get-master-addr-by-name", MASTER_NAME});
    const auto line = answer.find('\n');
    return line == std::string::npos ? 0 : std::atoi(answer.c_str() + line + 1);
  }
  void stop_sentinel(std::size_t index) { sentinels_[index].stop(); }
  void start_sentinel(std::size_t index) {
    const std::filesystem::path config = dir_ / ("sentinel-" + std::to_string(index) + ".conf");
    if (!std::filesystem::exists(config)) {
      std::ofstream(config) << "port " << sentinel_ports_[index] << "\n"
                            << "bind 127.0.0.1\ndaemonize no\nlogfile \"\"\n"
                            << "dir " << dir_.path().string() << "\nprotected-mode no\n"
                            << "sentinel monitor " << MASTER_NAME << " 127.0.0.1 "
                            << nodes_[0]->port() << " 2\n"
                            << "sentinel down-after-milliseconds " << MASTER_NAME << " 1000\n"
                            << "sentinel failover-timeout " << MASTER_NAME << " 3000\n"
                            << "sentinel auth-pass " << MASTER_NAME << " " << password_ << "\n";
      if (!sentinel_password_.empty()) {
        std::ofstream(config, std::ios::app)
            << "requirepass " << sentinel_password_ << "\n"
            << "sentinel sentinel-pass " << sentinel_password_ << "\n";
      }
    }
    sentinels_[index].start({"redis-sentinel", config.string()},
                            dir_ / ("sentinel-" + std::to_string(index) + ".log"));
    const auto port = static_cast<std::uint16_t>(sentinel_ports_[index]);
    sentinels_[index].expect_ready(
        "redis-sentinel", [port] { return accepts_tcp(port); }, std::chrono::seconds(10));
  }

  // redis-cli against sentinel `index`; its output without the last line end.
  std::string sentinel_cli(std::size_t index, const std::vector<std::string>& command) const {
    return redis_cli(sentinel_ports_[index], sentinel_password_, command);
  }

 private:
  std::string password_;
  std::string sentinel_password_;
  TemporaryDirectory dir_{"sentinels"};
  std::array<std::unique_ptr<RedisServer>, 2> nodes_;
  std::array<int, 3> sentinel_ports_{};
  std::array<PeerProcess, 3> sentinels_;
};

}  // namespace zolmar::testing
