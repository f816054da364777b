#pragma once

#include <string>

#include "process/daemon.hpp"
#include "process/process_title.hpp"
#include "process/startup.hpp"

namespace zolmar {

// The proxy's daemon: its run is the proxy's start-up and event loop. The
// launcher of `start` hears when the proxy serves, or why it could not.
class ZolmarDaemon : public Daemon {
 public:
  ZolmarDaemon(std::string pidfile, StartOptions options, ProcessTitle title = {});

 protected:
  int run() override;

 private:
  StartOptions options_;
  ProcessTitle title_;
};

// `maind start|stop|restart|status|run|check [environment]`, `maind version`
// (`--version`) and `maind --help`; returns the exit status. `run` stays in
// the foreground for a service manager (systemd, Type=notify). `argv` is
// main's: the daemon writes its title over it.
int maind_main(int argc, char** argv);

}  // namespace zolmar
