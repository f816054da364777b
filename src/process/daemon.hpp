#pragma once

#include <string>
#include <string_view>

#include "process/program_identity.hpp"

namespace zolmar {

// Messages of the command line: the system log (facility daemon) and
// standard error, bare text.
class ControllerLog {
 public:
  void error(std::string_view message) const;
};

// A process that detaches into the background and is controlled through a
// pid file: start, stop and restart.
//
// The pid file is trusted only when it is ours alone: a regular file, not a
// symbolic link, owned by the effective user, with one name. It usually lies
// in a directory everybody may write to while root reads it, so anything
// else could make root signal a process of someone else's choosing.
class Daemon {
 public:
  explicit Daemon(std::string pidfile, ProgramIdentity identity = ProgramIdentity());
  virtual ~Daemon() = default;

  // The pid named by the pid file; 0 when there is none, or when it can't be
  // read or trusted (then the read message is on standard error).
  int read_pid() const;
  // Detaches, writes the pid file and runs; returns the exit status of the
  // process that returns here (the launcher, or the daemon once run ends).
  int start();
  // Sends SIGTERM every 0.1 s until the daemon is gone; 0 or 1. Only a
  // running process of this program is signalled: for any other the read
  // message is written and nothing happens.
  int stop();
  int restart();
  // Runs in the calling process, with no pid file (a service manager that
  // started it knows its pid); returns run's exit status.
  int run_in_foreground();

  void daemonize();
  void remove_pidfile() const;

  const std::string& pidfile() const { return pidfile_; }

 protected:
  virtual int run() { return 0; }

 private:
  // Creates the pid file, or empties one of ours, without following a
  // symbolic link; returns false with `reason` set when it can't.
  bool write_pidfile(std::string& reason) const;
  // "zolmarauthproxy: Error occurred while trying to read the pidfile ...".
  void pidfile_message(const std::string& reason) const;

  std::string pidfile_;
  ProgramIdentity identity_;
};

// What every run of the daemon does to its own process first: files it
// creates are its user's and group's only (umask 027), SIGHUP cannot end it
// before start-up listens for it, and its memory, which holds every secret
// of the configuration, is never dumped nor read by another process of its
// user through /proc or ptrace.
void seal_process();

// "/tmp" unless ZOLMAR_PIDFILE_DIR names another directory.
std::string pidfile_path(std::string_view env);

}  // namespace zolmar
