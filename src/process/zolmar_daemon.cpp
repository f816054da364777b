/*
 * Turns the command word of `maind` into a daemon operation or a printed answer, and supplies the
 * body that the daemon process runs. maind_main builds the start options and the daemon, then
 * picks the operation by comparing the word. The body hands a copy of the options to
 * zolmar::start, which blocks until the event loop has stopped. Start-up results come back through
 * callbacks: the body wraps those it was given, so the service manager and the launcher can both
 * be told.
 */
#include "process/zolmar_daemon.hpp"

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string_view>
#include <utility>
#include <vector>

#include "common/version.hpp"
#include "logging/logger.hpp"
#include "platform/service_notifier.hpp"
#include "process/check_command.hpp"

namespace zolmar {

namespace {

constexpr std::string_view COMMANDS = "start|stop|restart|status|run|check|version, or --help";

constexpr std::string_view HELP =
    "Usage: maind COMMAND [ENVIRONMENT]\n"
    "\n"
    "The zolmarauthproxy daemon: a RADIUS proxy that adds a second factor to logins.\n"
    "\n"
    "Commands:\n"
    "  start     start the daemon in the background; waits until it serves, then\n"
    "            prints its pid and log file (exit 0), or why it could not start\n"
    "            (standard error, exit 1)\n"
    "  stop      stop the daemon named by the pid file\n"
    "  restart   stop, then start\n"
    "  status    whether the daemon runs: exit 0 running, 3 not running,\n"
    "            1 the pid file names a process that has ended\n"
    "  run       run in the foreground, for a service manager (systemd)\n"
    "  check     read the configuration and probe everything it names\n"
    "  version   print the version (also --version)\n"
    "\n"
    "ENVIRONMENT selects config_ENVIRONMENT.json for dev and staging, and the pid\n"
    "file /tmp/zolmarauthproxy-ENVIRONMENT.pid (ZOLMAR_PIDFILE_DIR replaces /tmp).\n"
    "The configuration is described in docs/configuration.md, installed with the\n"
    "package under /usr/share/doc/zolmarauthproxy.\n";

// `maind run`: start-up tells the service manager when the proxy serves and
// when it stops. Without one listening, nothing is sent.
StartOptions notifying(StartOptions options) {
  // A failed notification is only logged as a warning: the proxy goes on serving, or stopping,
  // whether or not the service manager heard.
  const auto told = [](std::error_code error, std::string_view what) {
    if (error)
      Logger("zolmar.main")
          .warning_flat("Cannot tell the service manager " + std::string(what) + ": " +
                        error.message());
  };
  // Replaces any callback the options held; on_failed stays as it was. The status reads "Serving 1
  // RADIUS server" for one and "Serving 2 RADIUS servers" for two.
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

ZolmarDaemon::ZolmarDaemon(std::string pidfile, StartOptions options, ProcessTitle title)
    : Daemon(std::move(pidfile)), options_(std::move(options)), title_(title) {}

int ZolmarDaemon::run() {
  // The same title whichever command made this process the daemon.
  std::vector<std::string> title = {"maind"};
  // Without an environment the title stays "maind" alone, with no empty word after it.
  if (!options_.env.empty())
    title.push_back(options_.env);
  title_.set(title);

  // The callbacks are wrapped in a copy, so options_ keeps the ones it was constructed with.
  StartOptions options = options_;
  // The callback handed in runs first, then the report to the launcher. It is set for `run` and
  // empty for `start`, and calling an empty std::function would throw, hence the test.
  options.on_ready = [this, told = options_.on_ready](std::size_t servers) {
    if (told)
      told(servers);
    report_ready("zolmarauthproxy started, pid " + std::to_string(::getpid()) + ", log " +
                 log_file_path(options_.locations).string());
  };
  options.on_failed = [this, told = options_.on_failed](const std::string& line) {
    if (told)
      told(line);
    report_failure("zolmarauthproxy: " + line);
  };
  const int status = zolmar::start(options);
  // The controller keeps sending SIGTERM until the process is gone: let the
  // last ones find it finishing instead of killing it before it cleans up.
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  return status;
}

// Exit status 2 means a missing or unknown command; the other statuses come from the operation
// chosen.
int maind_main(int argc, char** argv) {
  const ControllerLog log;
  const std::string env = get_current_env(argc, argv);
  StartOptions options;
  options.locations = ProgramLocations::of_running_program();
  options.env = env;
  const ProcessTitle title(argc, argv);
  // The pid file depends on the environment, so a daemon started with `maind start staging` is
  // stopped with `maind stop staging`, not with `maind stop`.
  ZolmarDaemon daemon(pidfile_path(env), options, title);
  // Must come before argv[1] becomes a string_view, which cannot be made from a null pointer.
  if (argc < 2 || !argv[1]) {
    log.error("zolmarauthproxy: Not enough parameters. Use " + std::string(COMMANDS));
    return 2;
  }
  const std::string_view command = argv[1];
  if (command == "start")
    return daemon.start();
  if (command == "stop")
    return daemon.stop();
  if (command == "restart")
    return daemon.restart();
  if (command == "status")
    return daemon.status();
  // A second daemon object is needed because the constructor takes its own copy of the options:
  // the one above was built without the notifying callbacks.
  if (command == "run")
    return ZolmarDaemon(pidfile_path(env), notifying(options), title).run_in_foreground();
  if (command == "check")
    return check_configuration(ProgramLocations::of_running_program(), env, std::cout);
  if (command == "version" || command == "--version") {
    std::cout << "zolmarauthproxy " << PROGRAM_VERSION << '\n' << std::flush;
    return 0;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << HELP << std::flush;
    return 0;
  }
  log.error("zolmarauthproxy: Unknown command: " + std::string(command) + ". Use " +
            std::string(COMMANDS));
  return 2;
}

}  // namespace zolmar
