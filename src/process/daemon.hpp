#pragma once

#include <string>
#include <string_view>

namespace zolmar {

// Messages of the command line: the system log (facility daemon) and
// standard error, bare text.
class ControllerLog {
 public:
  void error(std::string_view message) const;
};

// A process that detaches into the background and is controlled through a
// pid file: start, stop and restart.
class Daemon {
 public:
  explicit Daemon(std::string pidfile);
  virtual ~Daemon() = default;

  // The pid named by the pid file; 0 when there is none or it can't be read.
  int read_pid() const;
  // Detaches, writes the pid file and runs; returns the exit status of the
  // process that returns here (the launcher, or the daemon once run ends).
  int start();
  // Sends SIGTERM every 0.1 s until the daemon is gone; 0 or 1.
  int stop();
  int restart();

  void daemonize();
  void remove_pidfile() const;

  const std::string& pidfile() const { return pidfile_; }

 protected:
  virtual int run() { return 0; }

 private:
  // Creates the pid file, or empties one of ours, without following a
  // symbolic link; returns false with `reason` set when it can't.
  bool write_pidfile(std::string& reason) const;

  std::string pidfile_;
};

// "/tmp" unless ZOLMAR_PIDFILE_DIR names another directory.
std::string pidfile_path(std::string_view env);

}  // namespace zolmar
