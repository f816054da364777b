#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/auth_log_mode.hpp"
#include "config/abstract_config_parser.hpp"
#include "config/client_config.hpp"
#include "config/server_config.hpp"
#include "platform/net/authority.hpp"
#include "platform/net/outbound_proxy.hpp"
#include "platform/redis/redis_endpoint.hpp"
#include "platform/syslog/syslog_target.hpp"

namespace zolmar {

// The PROXY section: the global settings and the servers.
struct ProxyConfig : AbstractConfigParser<ProxyConfig> {
  // Shared secret with the RADIUS clients, and the fallback secret of RADIUS
  // auth sources that have none. With CLIENTS it is optional and only the
  // latter.
  std::string radius_secret;
  // CLIENTS: the RADIUS clients, each with its own secret and name. When not
  // empty only senders within one of them are served.
  std::vector<ClientConfig> clients;
  // Request attribute carrying the end user's IP address; no value when the
  // file sets it to null.
  std::optional<std::string> client_host_attr = "Calling-Station-Id";
  // Base address of the second-factor service, normalised by parse_api_host.
  std::string zolmar_api;
  std::int64_t auth_timeout = 90;
  bool use_hosts_whitelist = false;
  // JSON truth of DEBUG (so the text "false" turns it on).
  bool debug = false;
  // REMOVE_LOGS_OLDER_THAN: rotated daily log files kept.
  std::int64_t log_files_count = 7;
  // AUTH_LOG: one record per answered request in logs/authentications.log,
  // or none.
  AuthLogMode auth_log = AuthLogMode::file;
  // Answer RADIUS clients' retransmissions from each listener's cache of
  // recent requests instead of handling them again.
  bool duplicate_detection = true;
  // Bytes each server's duplicate cache may hold (requests and replies).
  std::int64_t duplicate_cache_bytes = 16 * 1024 * 1024;
  // Service calls in flight across every server; a second factor that finds
  // no free slot is refused. Start-up lowers it to fit the descriptor limit.
  std::int64_t max_service_calls = 1000;
  // The user (and its group) the daemon switches to once its ports, log and
  // certificates are open; empty keeps the starting user.
  std::string run_as_user;
  // HTTP_PROXY: the outbound proxy every connection to the service goes
  // through (CONNECT); none when the setting is empty.
  std::optional<platform::net::OutboundProxy> http_proxy;
  // STATE_STORE: where challenge States and duplicate claims are kept so
  // that several proxies share them; none for "memory" (each proxy alone).
  // With sentinels, STATE_STORE_SENTINEL_PASSWORD is in sentinels->password.
  std::optional<platform::redis::RedisEndpoint> state_store;
  // STATE_STORE_CA: a PEM file of CA certificates for a rediss store; empty
  // trusts the system's store.
  std::string state_store_ca;
  // METRICS_ADDRESS: the IP address and port of the metrics endpoint; none
  // (the default) serves no metrics.
  std::optional<platform::net::Authority> metrics_address;
  // AUTH_LOG_SYSLOG: the syslog receiver that gets each authentication
  // record too; none (the default "") sends none.
  std::optional<platform::syslog::SyslogTarget> auth_log_syslog;
  std::vector<ServerConfig> servers;

  static ProxyConfig parse_section(const ConfigJson& section, const std::string& section_name);

  // One SERVERS entry; `number` counts from 1 and goes into the name.
  static ServerConfig create_server_config(const ConfigJson& server, std::size_t number);

 private:
  // The settings of the section that need more than one line each.
  static void read_state_store(const ConfigJson& section, ProxyConfig& proxy);
  static void read_metrics_address(const ConfigJson& section, ProxyConfig& proxy);
  static void read_auth_log_syslog(const ConfigJson& section, ProxyConfig& proxy);
  static void read_servers(const ConfigJson& section, ProxyConfig& proxy);
  // The settings of one SERVERS entry, by concern.
  static void read_listener(const ConfigJson& server, ServerConfig& config);
  static void read_mode(const ConfigJson& server, ServerConfig& config);
  static void read_auth_sources(const ConfigJson& server, ServerConfig& config);
  static void read_service_credentials(const ConfigJson& server, ServerConfig& config);
  static void read_second_factor(const ConfigJson& server, ServerConfig& config);
  static void read_request_handling(const ConfigJson& server, ServerConfig& config);
  static void read_limits(const ConfigJson& server, ServerConfig& config);
};

}  // namespace zolmar
