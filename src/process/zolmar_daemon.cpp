#include "process/zolmar_daemon.hpp"

#include <csignal>
#include <iostream>
#include <string_view>
#include <utility>

#include "logging/logger.hpp"
#include "platform/service_notifier.hpp"
#include "process/check_command.hpp"

namespace zolmar {

namespace {

// `maind run`: start-up tells the service manager when the proxy serves and
// when it stops. Without one listening, nothing is sent.
StartOptions notifying(StartOptions options) {
  const auto told = [](std::error_code error, std::string_view what) {
    if (error)
      Logger("zolmar.main")
          .warning_flat("Cannot tell the service manager " + std::string(what) + ": " +
                        error.message());
  };
  options.on_ready = [told](std::size_t servers) {
    told(platform::ServiceNotifier().ready("Serving " + std::to_string(servers) + " RADIUS server" +
                                           (servers == 1 ? "" : "s")),
         "that the proxy is ready");
  };
  options.on_stopping = [told] {
    told(platform::ServiceNotifier().stopping(), "that the proxy stops");
  };
  return options;
}

}  // namespace

ZolmarDaemon::ZolmarDaemon(std::string pidfile, StartOptions options)
    : Daemon(std::move(pidfile)), options_(std::move(options)) {}

int ZolmarDaemon::run() {
  const int status = zolmar::start(options_);
  // The controller keeps sending SIGTERM until the process is gone: let the
  // last ones find it finishing instead of killing it before it cleans up.
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  return status;
}

int maind_main(int argc, const char* const* argv) {
  const ControllerLog log;
  const std::string env = get_current_env(argc, argv);
  StartOptions options;
  options.locations = ProgramLocations::of_running_program();
  options.env = env;
  ZolmarDaemon daemon(pidfile_path(env), options);
  if (argc < 2 || !argv[1]) {
    log.error("zolmarauthproxy: Not enough parameters. Use start|stop|restart|run|check");
    return 2;
  }
  const std::string_view command = argv[1];
  if (command == "start")
    return daemon.start();
  if (command == "stop")
    return daemon.stop();
  if (command == "restart")
    return daemon.restart();
  if (command == "run") {
    return ZolmarDaemon(pidfile_path(env), notifying(options)).run_in_foreground();
  }
  if (command == "check")
    return check_configuration(ProgramLocations::of_running_program(), env, std::cout);
  log.error("zolmarauthproxy: Unknown command: " + std::string(command) +
            ". Use start|stop|restart|run|check");
  return 2;
}

}  // namespace zolmar
