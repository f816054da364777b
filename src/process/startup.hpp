#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audit/auth_records.hpp"
#include "config/config.hpp"
#include "platform/address_range.hpp"
#include "platform/event_loop.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/net/tls_server.hpp"
#include "platform/radius/dictionary.hpp"
#include "process/auth_handler_factory.hpp"
#include "process/program_locations.hpp"
#include "second_factor/service_call_slots.hpp"

namespace zolmar {

// The environment name: the argument after the command, or empty.
std::string get_current_env(int argc, const char* const* argv);

// Binds one RADIUS listener per configured server, in configured order, to
// the handler of its mode, and puts its service into the loop's container.
// Each server counts into `registry`; with METRICS_ADDRESS set, the metrics
// endpoint that serves it comes after the listeners. Every answer of every
// server is recorded in `records`, when there are any.
platform::ServiceContainer& create_application(
    platform::EventLoop& loop, const Config& config,
    std::shared_ptr<const platform::radius::Dictionary> dictionary,
    const std::vector<platform::AddressRange>& hosts_whitelist,
    const CoordinatorBuilder& build_coordinator,
    const platform::net::TlsServerLimits& tls_limits = {},
    std::shared_ptr<platform::metrics::Registry> registry =
        std::make_shared<platform::metrics::Registry>(),
    std::shared_ptr<AuthRecords> records = nullptr);

// The login records of the daemon: with AUTH_LOG file, `logs_dir`/
// authentications.log, and with AUTH_LOG_SYSLOG the syslog receiver, both
// written from `loop`; nothing when no destination is configured. Throws
// std::system_error when the file cannot be opened.
std::shared_ptr<AuthRecords> make_auth_records(
    platform::EventLoop& loop, const ProxyConfig& proxy, const std::filesystem::path& logs_dir,
    const std::shared_ptr<platform::metrics::Registry>& registry);

// The coordinator used by the daemon. `slots` bounds the service calls in
// flight of every coordinator it makes together.
CoordinatorBuilder default_coordinator_builder(platform::EventLoop& loop,
                                               std::shared_ptr<ServiceCallSlots> slots);

struct StartOptions {
  ProgramLocations locations;
  std::string env;
  // Empty: the daemon's own coordinator.
  CoordinatorBuilder build_coordinator;
  // Called once the services listen, before the loop runs (tests use it to
  // learn the loop).
  std::function<void(platform::EventLoop&)> on_running;
  // Told that every listener is up (and RUN_AS_USER switched to), with the
  // number of servers, and that the first stop signal arrived; the service
  // manager hears it through these (`maind run`).
  std::function<void(std::size_t servers)> on_ready;
  std::function<void()> on_stopping;
  // Told why start-up failed, with the line it logged (or wrote to the
  // system log when no log file could be opened), once, instead of on_ready.
  std::function<void(const std::string& line)> on_failed;
};

// Reads the configuration of the environment, sets up logging, builds the
// listeners and runs the loop until SIGINT or SIGTERM. Returns 0 when the
// loop has stopped and 1 when start-up failed; the reason is in the log file.
// A configuration that turns out unusable only once its files are opened (a
// certificate that is not PEM, a port number beyond 65535) gets the same
// configuration-error line as one the reader refuses.
int start(const StartOptions& options);

// Where the daemon writes its log.
std::filesystem::path log_file_path(const ProgramLocations& locations);

}  // namespace zolmar
