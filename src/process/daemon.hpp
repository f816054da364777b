#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "process/program_identity.hpp"
#include "process/start_report.hpp"

namespace zolmar {

// Messages of the command line: the system log (facility daemon) and
// standard error, bare text.
class ControllerLog {
 public:
  void error(std::string_view message) const;
};

// A process that detaches into the background and is controlled through a
// pid file: start, stop, restart and status.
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
  // How long start waits for the daemon to say that it serves.
  static constexpr std::chrono::seconds START_WAIT{30};

  // Detaches, writes the pid file and runs; returns the exit status of the
  // process that returns here. The launcher waits until the daemon reports
  // (report_ready, report_failure) or ends, up to START_WAIT, prints the
  // report's line (standard output when it serves, standard error
  // otherwise) and returns 0 only when it serves. The daemon returns run's
  // status once run ends.
  int start();
  // Sends SIGTERM every 0.1 s until the daemon is gone; 0 or 1. Only a
  // running process of this program is signalled: for any other the read
  // message is written and nothing happens.
  int stop();
  int restart();
  // LSB status: 0 and "zolmarauthproxy is running, pid N" when the pid file
  // names a running process of this program; 3 and "... is not running"
  // when there is no pid file; 1 when the pid file names a process that has
  // ended or another program. The line goes to standard output.
  int status() const;
  // Runs in the calling process, with no pid file (a service manager that
  // started it knows its pid); returns run's exit status.
  int run_in_foreground();

  void remove_pidfile() const;

  const std::string& pidfile() const { return pidfile_; }

 protected:
  virtual int run() { return 0; }
  // What run tells the launcher of start; nothing happens in the
  // foreground, or after the first report.
  void report_ready(std::string_view line);
  void report_failure(std::string_view line);

 private:
  // The launcher's side of start, once the first fork is done.
  int await_daemon(pid_t child, StartReport& report) const;
  // The child's side: a new session, the second fork, the standard streams
  // on /dev/null. Returns in the daemon only.
  void detach();

  // Creates the pid file, or empties one of ours, without following a
  // symbolic link; returns false with `reason` set when it can't.
  bool write_pidfile(std::string& reason) const;
  // "zolmarauthproxy: Error occurred while trying to read the pidfile ...".
  void pidfile_message(const std::string& reason) const;

  std::string pidfile_;
  ProgramIdentity identity_;
  std::optional<StartReport> report_;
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
