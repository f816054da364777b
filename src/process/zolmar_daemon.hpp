#pragma once

#include <string>

#include "process/daemon.hpp"
#include "process/startup.hpp"

namespace zolmar {

// The proxy's daemon: its run is the proxy's start-up and event loop.
class ZolmarDaemon : public Daemon {
 public:
  ZolmarDaemon(std::string pidfile, StartOptions options);

 protected:
  int run() override;

 private:
  StartOptions options_;
};

// `maind start|stop|restart|run|check [environment]`; returns the exit status.
// `run` stays in the foreground for a service manager (systemd, Type=notify).
int maind_main(int argc, const char* const* argv);

}  // namespace zolmar
