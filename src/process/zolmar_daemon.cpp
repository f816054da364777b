#include "process/zolmar_daemon.hpp"

#include <csignal>
#include <string_view>
#include <utility>

namespace zolmar {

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
  ZolmarDaemon daemon(pidfile_path(env),
                      StartOptions{ProgramLocations::of_running_program(), env, {}, {}});
  if (argc < 2 || !argv[1]) {
    log.error("zolmarauthproxy: Not enough parameters. Use start|stop|restart");
    return 2;
  }
  const std::string_view command = argv[1];
  if (command == "start")
    return daemon.start();
  if (command == "stop")
    return daemon.stop();
  if (command == "restart")
    return daemon.restart();
  log.error("zolmarauthproxy: Unknown command: " + std::string(command) +
            ". Use start|stop|restart");
  return 2;
}

}  // namespace zolmar
