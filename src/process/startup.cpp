/*
 * Brings the daemon up, runs it and takes it down. start() raises the descriptor limit, arms the
 * signal watches, opens a start-up log, reads the configuration, replaces that log with the
 * configured one, starts the services, gives up root if asked, and then runs the loop. The order
 * matters: each step reports its failure through the log that is open at that moment, and ports
 * and log files are opened before the user changes. A helper that returns false or nothing has
 * already logged and reported the failure, while an exception is reported by start() itself.
 */
#include "process/startup.hpp"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <utility>

#include "audit/auth_log_file.hpp"
#include "audit/auth_log_syslog.hpp"
#include "common/exceptions.hpp"
#include "common/version.hpp"
#include "logging/log_flood_limiter.hpp"
#include "logging/log_messages.hpp"
#include "logging/logger.hpp"
#include "platform/asio_timer_factory.hpp"
#include "platform/http/async_http_client.hpp"
#include "platform/http/http_server.hpp"
#include "platform/metrics/process_metrics.hpp"
#include "platform/named_error.hpp"
#include "process/configuration_files.hpp"
#include "process/daemon.hpp"
#include "process/descriptor_limit.hpp"
#include "process/run_as_user.hpp"
#include "radius/radius_server.hpp"
#include "radius/radius_service.hpp"
#include "radius/radius_tls_service.hpp"
#include "second_factor/events_connection_options.hpp"
#include "second_factor/zolmar_authenticator.hpp"
#include "second_factor/zolmar_events_subscriber.hpp"
#include "state/redis_challenge_state_store.hpp"
#include "state/redis_duplicate_claims.hpp"
#include "state/shared_state_store.hpp"
#include "state/state_keys.hpp"

namespace zolmar {

namespace {

constexpr const char* LOG_FILE_NAME = "zolmarauthproxy.log";
constexpr int FAILED = 1;

// Keeps a signal set armed for as long as it lives and calls `on_signal` on
// the loop thread for every delivery.
class SignalWatch {
 public:
  SignalWatch(boost::asio::io_context& io, std::initializer_list<int> signals,
              std::function<void()> on_signal)
      : set_(io), on_signal_(std::move(on_signal)) {
    for (int signal : signals)
      set_.add(signal);
    arm();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void arm() {
    // One wait covers one delivery, so the handler arms the set again after calling back. A signal
    // that arrives in between is queued by the set and not lost.
    set_.async_wait([this](const boost::system::error_code& ec, int) {
      // Cancelled when the watch ends: it may be gone already.
      if (ec)
        return;
      on_signal_();
      arm();
    });
  }

  boost::asio::signal_set set_;
  std::function<void()> on_signal_;
};

// Tells the caller why start-up failed, with the line just logged.
void tell_failure(const StartOptions& options, const std::string& line) {
  if (options.on_failed)
    options.on_failed(line);
}

// Logging, first step: the log of start-up, where a refused configuration
// is reported. False when even that cannot be written.
bool open_start_log(const StartOptions& options) {
  const ProgramLocations& locations = options.locations;
  // The configuration has not been read yet, so only the installation directory is known at this
  // point.
  Logger::set_environment({locations.installation_dir, {}, {}});
  try {
    Logger::tmp_logger_init("main", LOG_FILE_NAME, std::string(PROGRAM_VERSION));
    return true;
  } catch (...) {
    Logger("main").shutdown();
    // Nothing can be logged: say it where a daemon's administrator looks.
    const std::string line = "zolmarauthproxy: Cannot write the log file in " +
                             (locations.installation_dir / "logs").string() + ": " +
                             platform::current_message();
    ControllerLog().error(line);
    tell_failure(options, line);
    return false;
  }
}

// Configuration: the files of the environment, or none once the refusal is
// in the start-up log. The start-up log ends here either way.
std::optional<ConfigurationFiles> read_configuration(const StartOptions& options) {
  const Logger start_log("main");
  std::optional<ConfigurationFiles> files;
  try {
    // Built in place inside the try, so that after a refusal the optional is still empty, which is
    // what start() tests.
    files.emplace(ConfigurationFiles::read(options.locations, options.env));
  } catch (...) {
    const std::string line = ConfigurationFiles::refusal_text();
    start_log.error_flat(line);
    tell_failure(options, line);
  }
  // Reached on success and on refusal alike, because the handler above does not rethrow.
  // open_log() then initialises the daemon's log under the same file name.
  start_log.shutdown();
  return files;
}

// Logging, second step: the daemon's log as the configuration sets it up.
void open_log(const ConfigurationFiles& files, const DescriptorLimit& descriptors) {
  const ProxyConfig& proxy = files.config.proxy();
  Logger::init("zolmar", LOG_FILE_NAME, static_cast<int>(proxy.log_files_count), proxy.debug,
               std::string(PROGRAM_VERSION), log_messages());
  // The limit was raised before there was a log to write to, so its result is recorded only now.
  // The configuration's warnings waited for the same reason.
  Logger("zolmar.main").debug_flat(descriptors.text());
  for (const SettingWarning& warning : files.warnings())
    Logger("zolmar.main", warning.server_name).warning_flat(warning.text);
}

// Ends the daemon's log with the reason RUN_AS_USER could not be taken.
void refuse_run_as(const StartOptions& options, const ProxyConfig& proxy,
                   const std::string& reason) {
  const std::string line = "Cannot switch to RUN_AS_USER " + proxy.run_as_user + ": " + reason;
  Logger("zolmar.main").error_flat(line);
  // The log is ended here, so callers only have to return false and start() must not log the
  // failure again.
  Logger("zolmar").shutdown();
  tell_failure(options, line);
}

// The caps of the RADIUS-over-TLS listeners, fitted to the descriptors
// (see DescriptorLimit), with a warning when that lowers them.
platform::net::TlsServerLimits fitted_tls_limits(const ProxyConfig& proxy,
                                                 const DescriptorLimit& descriptors) {
  platform::net::TlsServerLimits limits;
  // Only TLS listeners count, since the descriptors are shared out among them. With none, the
  // default limits go back untouched and no warning can arise.
  const auto listeners = static_cast<std::size_t>(std::count_if(
      proxy.servers.begin(), proxy.servers.end(),
      [](const ServerConfig& server) { return server.transport == ListenerTransport::tls; }));
  if (listeners == 0)
    return limits;
  const DescriptorLimit::TlsCaps wanted{limits.max_connections, limits.max_handshakes};
  const DescriptorLimit::TlsCaps fitted = descriptors.fit_tls_listeners(wanted, listeners);
  if (fitted != wanted) {
    Logger("zolmar.main")
        .warning_flat("RADIUS over TLS: at most " + std::to_string(fitted.connections) +
                      " connections and " + std::to_string(fitted.handshakes) +
                      " handshakes under way per listener instead of " +
                      std::to_string(wanted.connections) + " and " +
                      std::to_string(wanted.handshakes) + ", to fit " + std::to_string(listeners) +
                      " listener(s) in a quarter of the open file descriptor limit of " +
                      std::to_string(descriptors.soft) + ".");
  }
  limits.max_connections = fitted.connections;
  // A single address must not be allowed more than the whole listener. If the total is fitted to
  // 50 and the per-address cap is 80, the latter becomes 50; a cap of 20 stays. Handshakes are
  // treated the same way below.
  limits.max_connections_per_address =
      std::min(limits.max_connections_per_address, fitted.connections);
  limits.max_handshakes = fitted.handshakes;
  limits.max_handshakes_per_address =
      std::min(limits.max_handshakes_per_address, fitted.handshakes);
  return limits;
}

// Services: every listener bound and started, then RUN_AS_USER taken. False
// once a refusal is logged and the log ended; a failure of a listener throws
// after the ports opened before it are closed.
bool start_services(platform::EventLoop& loop, const ConfigurationFiles& files,
                    const DescriptorLimit& descriptors, const StartOptions& options,
                    std::shared_ptr<AuthRecords>& records) {
  const ProxyConfig& proxy = files.config.proxy();
  const Logger log("zolmar.main");
  // The account is looked up before a port is opened, so a misspelt name fails with nothing to
  // close. The switch itself comes last, once the listeners have started.
  std::optional<RunAsUser> run_as;
  if (!proxy.run_as_user.empty()) {
    try {
      run_as = RunAsUser::look_up(proxy.run_as_user);
    } catch (const PrivilegeError& error) {
      refuse_run_as(options, proxy, error.what());
      return false;
    }
  }

  // Each service call holds descriptors: see DescriptorLimit.
  const std::int64_t service_calls = descriptors.fit_service_calls(proxy.max_service_calls);
  if (service_calls < proxy.max_service_calls) {
    log.warning_flat("MAX_SERVICE_CALLS lowered from " + std::to_string(proxy.max_service_calls) +
                     " to " + std::to_string(service_calls) +
                     ", half the open file descriptor limit of " +
                     std::to_string(descriptors.soft) + ".");
  }
  const auto logs_dir = options.locations.installation_dir / "logs";
  auto registry = std::make_shared<platform::metrics::Registry>();
  // Stored in the caller's variable, because the SIGHUP watch in start() reads it there. It stays
  // null when authentication records are off.
  records = make_auth_records(loop, proxy, logs_dir, registry);
  create_application(
      loop, files.config, files.dictionary, files.hosts_whitelist,
      options.build_coordinator
          ? options.build_coordinator
          : default_coordinator_builder(
                loop, ServiceCallSlots::make(static_cast<std::size_t>(service_calls))),
      fitted_tls_limits(proxy, descriptors), registry, records);
  const auto close_services = [&] {
    // Ports opened before the failure are closed before it is reported.
    loop.services().stop_all();
    // Runs the handlers that stopping has made ready, without waiting for more. The loop is not
    // running at this stage, so nothing else would execute them.
    loop.context().poll();
  };
  try {
    loop.services().start_all();
  } catch (...) {
    close_services();
    throw;
  }
  // Ports, log and certificates are open: nothing later needs root.
  if (run_as) {
    try {
      // Handing over a file that cannot be opened makes the switch fail, so the authentication log
      // is listed only in the mode that writes it.
      std::vector<std::filesystem::path> log_files{logs_dir / LOG_FILE_NAME};
      if (proxy.auth_log == AuthLogMode::file)
        log_files.push_back(logs_dir / AuthLogFile::FILE_NAME);
      run_as->switch_to(logs_dir, log_files);
    } catch (const PrivilegeError& error) {
      // The ports are closed first, so that whoever hears of the failure can start again at once
      // without finding them still taken.
      close_services();
      refuse_run_as(options, proxy, error.what());
      return false;
    }
  }
  // Tests the effective user after any switch, so it also warns when RUN_AS_USER names an account
  // with user id 0.
  if (::geteuid() == 0) {
    log.warning_flat(
        "The daemon runs as root. Set RUN_AS_USER to the user it should switch to once its "
        "ports, log and certificates are open.");
  }
  return true;
}

// Run: the loop until a stop signal, then the end of the log.
void run_until_stopped(platform::EventLoop& loop, const ProxyConfig& proxy,
                       const StartOptions& options) {
  // Summaries of held-back log lines are written within a second of the
  // end of their window.
  auto flush_timers = std::make_shared<platform::AsioTimerFactory>(loop.executor());
  // The function refers to itself through a weak pointer, as a strong one would form a cycle that
  // is never freed. Each run sets the next timer one second ahead. Once this method returns and
  // drops `flush_log`, the lock fails and the chain ends.
  auto flush_log = std::make_shared<std::function<void()>>();
  *flush_log = [flush_timers, weak = std::weak_ptr(flush_log)] {
    Logger::flush_suppressed();
    if (auto again = weak.lock())
      flush_timers->call_later(std::chrono::seconds(1), *again);
  };
  flush_timers->call_later(std::chrono::seconds(1), *flush_log);
  // The listeners have started and root has been given up by now, so readiness is announced only
  // after the steps that can refuse the start. It must come before run(), which does not return
  // until the loop is stopped.
  if (options.on_ready)
    options.on_ready(proxy.servers.size());
  if (options.on_running)
    options.on_running(loop);
  loop.run();
  Logger("zolmar").shutdown();
}

}  // namespace

std::filesystem::path log_file_path(const ProgramLocations& locations) {
  return locations.installation_dir / "logs" / LOG_FILE_NAME;
}

// Takes the second argument after the program name: {"p", "start", "test"} gives "test", and {"p",
// "start"} gives an empty string.
std::string get_current_env(int argc, const char* const* argv) {
  return argc > 2 && argv[2] ? std::string(argv[2]) : std::string();
}

// Builds the whole object graph and registers the listeners with the loop's container, but does
// not start them: start_services() does that through start_all(). The shared state store is the
// exception and is started here. The HTTP client, store, registry, dictionary and records are
// shared by the servers, while handler, metrics, duplicate cache and access object are made anew
// for each one.
platform::ServiceContainer& create_application(
    platform::EventLoop& loop, const Config& config,
    std::shared_ptr<const platform::radius::Dictionary> dictionary,
    const std::vector<platform::AddressRange>& hosts_whitelist,
    const CoordinatorBuilder& build_coordinator, const platform::net::TlsServerLimits& tls_limits,
    std::shared_ptr<platform::metrics::Registry> registry, std::shared_ptr<AuthRecords> records) {
  const ProxyConfig& proxy = config.proxy();
  // One client for every server: the kept-alive connections to the service
  // serve all of them.
  platform::http::AsyncHttpClientOptions http_options;
  http_options.proxy = proxy.http_proxy;
  auto http = std::make_shared<platform::http::AsyncHttpClient>(loop.executor(), http_options);
  registry
      ->counter("zolmarauthproxy_log_lines_suppressed_total",
                "Log lines caused by outside input that the flood limits held back; summary "
                "lines report them.")
      .with({})
      .read_from([] { return suppressed_log_lines(); });
  // With STATE_STORE, challenge States and duplicate claims go to the store
  // the proxies share, each server's under its own key prefix.
  auto shared_store = SharedStateStore::make(proxy, loop.executor());
  if (shared_store) {
    shared_store->start();
    // Registered only when a store is configured, so without one the metric is absent instead of
    // 0. The weak pointer keeps the registry from prolonging the store's life; after the store is
    // gone the gauge reads 0.
    registry
        ->gauge("zolmarauthproxy_state_store_connected",
                "1 while the connection to the shared state store (STATE_STORE) is up.")
        .with({})
        .read_from([weak = std::weak_ptr(shared_store)] {
          const auto store = weak.lock();
          return store && store->connected() ? 1.0 : 0.0;
        });
  }
  const ClientTable clients = ClientTable::of_proxy(proxy, hosts_whitelist);
  // Counted from 1 in configuration order: the first server has position 1 both in its key prefix
  // and in its authentication records.
  std::size_t position = 0;
  for (const ServerConfig& server : proxy.servers) {
    ++position;
    // Both pointers stay null when there is no shared store.
    std::shared_ptr<ChallengeStateStore> challenge_states;
    std::shared_ptr<DuplicateClaims> duplicate_claims;
    if (shared_store) {
      const auto prefix = server_key_prefix(position, server.mode, server.zolmar_token);
      challenge_states = std::make_shared<RedisChallengeStateStore>(
          shared_store, prefix, static_cast<std::size_t>(server.max_challenge_states),
          static_cast<std::size_t>(server.max_challenge_states_per_user));
      duplicate_claims = std::make_shared<RedisDuplicateClaims>(shared_store, prefix);
    }
    // Shared by the factory and the access object. The factory gets a copy, and only the last use
    // below moves the pointer.
    auto metrics = std::make_shared<ServerMetrics>(registry, server.name);
    AuthHandlerFactory factory(config, server, loop.executor(), http, build_coordinator, metrics);
    auto handler = factory.get_auth_handler(std::move(challenge_states));
    // Each server has its own cache, so `duplicate_cache_bytes` applies per server: with three
    // servers the total may reach three times the setting. The pointer is null when duplicate
    // detection is off.
    auto duplicates = proxy.duplicate_detection
                          ? std::make_shared<DuplicateCache>(
                                DuplicateCache::DEFAULT_CAPACITY,
                                static_cast<std::size_t>(proxy.duplicate_cache_bytes))
                          : nullptr;
    const bool tls = server.transport == ListenerTransport::tls;
    ReplySettings replies = ReplySettings::of(server);
    replies.recording.records = records;
    replies.recording.server_number = position;
    // For TLS the access object gets a client table carrying RadiusTlsService::SECRET, while the
    // TLS service below is given the original table. The two must not be swapped.
    auto access = std::make_shared<RADIUSAccess>(
        server.name, tls ? clients.with_secret(RadiusTlsService::SECRET) : clients, dictionary,
        std::move(handler), proxy.client_host_attr.value_or(""), std::move(replies),
        loop.executor(), MessageAuthenticatorPolicy::of(server), std::move(duplicates),
        std::move(duplicate_claims), std::move(metrics));
    if (tls) {
      loop.services().add(std::make_shared<RadiusTlsService>(
          server, std::move(access), clients, loop,
          std::make_shared<platform::AsioTimerFactory>(loop.executor()), tls_limits));
      continue;
    }
    loop.services().add(std::make_shared<RadiusService>(server, std::move(access), loop));
  }
  // The registry is filled whether or not it is published. Process metrics are added only when
  // there is an address to serve them on.
  if (proxy.metrics_address) {
    platform::metrics::add_process_metrics(*registry);
    platform::http::HttpServer::Settings settings;
    settings.host = proxy.metrics_address->host;
    settings.port = *proxy.metrics_address->port;
    settings.path = "/metrics";
    settings.content_type = "text/plain; version=0.0.4; charset=utf-8";
    // The callback holds the registry, keeping it alive as long as the server, and builds the text
    // anew on each call.
    loop.services().add(std::make_shared<platform::http::HttpServer>(
        loop.executor(), std::move(settings), [registry] { return registry->exposition(); }));
  }
  return loop.services();
}

std::shared_ptr<AuthRecords> make_auth_records(
    platform::EventLoop& loop, const ProxyConfig& proxy, const std::filesystem::path& logs_dir,
    const std::shared_ptr<platform::metrics::Registry>& registry) {
  // Null means that nothing is recorded, and users of the pointer have to test it, as the SIGHUP
  // watch does. File and syslog are independent: with both set, each record object has two
  // destinations.
  if (proxy.auth_log == AuthLogMode::off && !proxy.auth_log_syslog)
    return nullptr;
  auto metrics = std::make_shared<AuthRecordMetrics>(registry);
  auto records = std::make_shared<AuthRecords>(metrics);
  if (proxy.auth_log == AuthLogMode::file) {
    records->add_destination(
        std::make_shared<AuthLogFile>(loop.executor(), logs_dir / AuthLogFile::FILE_NAME,
                                      static_cast<int>(proxy.log_files_count), metrics));
  }
  if (proxy.auth_log_syslog) {
    records->add_destination(
        std::make_shared<AuthLogSyslog>(loop.executor(), *proxy.auth_log_syslog, metrics));
  }
  return records;
}

// Returns a function that makes one coordinator per call. Slots and timers are created once and
// captured, so the cap on service calls holds for all coordinators of this builder together, not
// for each. Timeouts, fail mode and queue sizes are read from the configuration on each call and
// may differ between servers.
CoordinatorBuilder default_coordinator_builder(platform::EventLoop& loop,
                                               std::shared_ptr<ServiceCallSlots> slots) {
  auto timers = std::make_shared<platform::AsioTimerFactory>(loop.executor());
  return [slots, timers, executor = loop.executor()](
             const ProxyConfig& proxy, const ServerConfig& server,
             std::shared_ptr<ZolmarClient> client,
             std::shared_ptr<ServerMetrics> metrics) -> std::shared_ptr<SecondFactorCoordinator> {
    platform::socketio::SocketIOClientOptions socket_options = events_connection_options(proxy);
    ZolmarAuthenticator::Settings settings;
    settings.auth_timeout = std::chrono::seconds(proxy.auth_timeout);
    settings.socket_lifetime = std::chrono::seconds(server.socket_lifetime);
    settings.fail_mode = server.fail_mode;
    settings.server_name = server.name;
    settings.debug = proxy.debug;
    settings.max_pending_authentications =
        static_cast<std::size_t>(server.max_pending_authentications);
    settings.max_joined_requests = static_cast<std::size_t>(server.max_joined_requests);
    return std::make_shared<ZolmarAuthenticator>(std::move(socket_options), std::move(client),
                                                 slots, timers, executor, std::move(settings),
                                                 ZolmarAuthenticator::Clock(), std::move(metrics));
  };
}

int start(const StartOptions& options) {
  // Declared outside the try because the handler below needs it to choose where to report. It
  // turns true only after open_log() has returned, so a failure inside that step goes to the
  // controller's log.
  bool real_logging = false;
  // Before anything opens a descriptor, and while still privileged.
  const DescriptorLimit descriptors = DescriptorLimit::raise();
  try {
    // Declared first in this block and so destroyed last: the watches and the records below work
    // on its context and executor. An exception has already destroyed them all when the outer
    // handler reports it.
    platform::EventLoop loop("zolmarauthproxy");
    // The set stays armed while the loop shuts down, so that repeated stop
    // signals are not fatal before the listeners close.
    bool stopping = false;
    const SignalWatch stop_signals(loop.context(), {SIGINT, SIGTERM}, [&] {
      if (!std::exchange(stopping, true) && options.on_stopping)
        options.on_stopping();
      loop.stop();
    });
    // SIGHUP comes from log rotation tools once they have moved the file.
    // Declared before the watch that reopens its file.
    std::shared_ptr<AuthRecords> records;
    // Armed before the logs are opened, so a SIGHUP during start-up does not end the process. Its
    // handler waits until the loop's context runs. The pointer is captured by reference because
    // start_services() fills it later.
    const SignalWatch reopen_log(loop.context(), {SIGHUP}, [&records] {
      Logger::reopen_files();
      if (records)
        records->reopen();
      Logger("zolmar.main").info_flat("Log file reopened.");
    });

    if (!open_start_log(options))
      return FAILED;
    const std::optional<ConfigurationFiles> files = read_configuration(options);
    if (!files)
      return FAILED;
    open_log(*files, descriptors);
    real_logging = true;
    // False covers only the RUN_AS_USER refusals, which have been logged and passed to on_failed.
    // Other failures arrive as exceptions.
    if (!start_services(loop, *files, descriptors, options, records))
      return FAILED;
    run_until_stopped(loop, files->config.proxy(), options);
    return 0;
  } catch (...) {
    std::string line;
    try {
      // Rethrown to sort it by type. A configuration error can still surface while the services
      // are being built, and it then gets the same wording as one found while reading the files.
      throw;
    } catch (const ConfigException&) {
      line = ConfigurationFiles::refusal_text();
    } catch (...) {
      line = "Unexpected server error: " + platform::current_kind_name() + ": " +
             platform::current_message();
    }
    if (real_logging) {
      Logger("zolmar.main").error_flat(line);
      Logger("zolmar").shutdown();
    } else {
      ControllerLog().error(line);
    }
    tell_failure(options, line);
    return FAILED;
  }
}

}  // namespace zolmar
