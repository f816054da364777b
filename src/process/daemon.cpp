#include "process/daemon.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

namespace zolmar {

namespace {

constexpr std::string_view PREFIX = "zolmarauthproxy: ";

std::string error_text(int error) {
  return std::strerror(error);
}

std::string strip(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// A positive decimal process id; anything else is refused (a pid of 0 or
// below would make kill() signal a whole process group).
bool parse_pid(const std::string& text, int& pid) {
  if (text.empty() || text.size() > 9)
    return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  if (value <= 0)
    return false;
  pid = value;
  return true;
}

// Why a pid file can't be trusted, or empty when it can: ours alone.
std::string pidfile_problem(const struct stat& status) {
  if (!S_ISREG(status.st_mode))
    return "not a regular file";
  if (status.st_uid != ::geteuid())
    return "owned by another user";
  if (status.st_nlink != 1)
    return "has more than one name";
  return {};
}

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

void ControllerLog::error(std::string_view message) const {
  openlog(nullptr, LOG_NDELAY, LOG_DAEMON);
  syslog(LOG_DAEMON | LOG_ERR, "%.*s", static_cast<int>(message.size()), message.data());
  closelog();
  std::cerr << message << '\n' << std::flush;
}

void seal_process() {
  ::umask(027);
  // A daemon has no terminal to lose; SIGHUP means "reopen the log" once
  // start-up listens for it, and must not end the process before that.
  std::signal(SIGHUP, SIG_IGN);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

std::string pidfile_path(std::string_view env) {
  const char* dir = std::getenv("ZOLMAR_PIDFILE_DIR");
  std::string path = dir && *dir ? std::string(dir) : std::string("/tmp");
  if (path.back() != '/')
    path += '/';
  path += "zolmarauthproxy";
  if (!env.empty()) {
    path += '-';
    path += env;
  }
  return path + ".pid";
}

Daemon::Daemon(std::string pidfile, ProgramIdentity identity)
    : pidfile_(std::move(pidfile)), identity_(std::move(identity)) {}

void Daemon::pidfile_message(const std::string& reason) const {
  std::cerr << PREFIX << "Error occurred while trying to read the pidfile " << pidfile_ << ": "
            << reason << std::flush;
}

int Daemon::read_pid() const {
  const auto fail = [&](const std::string& reason) {
    pidfile_message(reason);
    return 0;
  };
  const int fd = ::open(pidfile_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return 0;
    return fail(errno == ELOOP ? "a symbolic link" : error_text(errno));
  }
  struct stat status {};
  std::string content;
  std::string problem;
  int error = 0;
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (problem = pidfile_problem(status); problem.empty()) {
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        error = errno;
      if (n <= 0)
        break;
      content.append(buffer, static_cast<std::size_t>(n));
      if (content.size() > 4096)
        break;
    }
  }
  ::close(fd);
  if (error)
    return fail(error_text(error));
  if (!problem.empty())
    return fail(problem);
  const std::string text = strip(content);
  if (text.empty())
    return 0;
  int pid = 0;
  if (!parse_pid(text, pid))
    return fail("not a process id: '" + text.substr(0, 40) + "'");
  return pid;
}

bool Daemon::write_pidfile(std::string& reason) const {
  // O_NOFOLLOW: the pid file lies in a directory everybody can write to, and
  // the daemon usually runs as root; a symbolic link planted under its name
  // must not make us truncate another file.
  const int fd =
      ::open(pidfile_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    reason = error_text(errno);
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    reason = error_text(errno);
  } else if (reason = pidfile_problem(status); !reason.empty()) {
  } else if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0644) != 0) {
    // 0644 whatever the mask: the pid is no secret, and tools read it.
    reason = error_text(errno);
  } else {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
      ::close(fd);
      return true;
    }
    reason = error_text(errno);
  }
  ::close(fd);
  return false;
}

void Daemon::remove_pidfile() const {
  struct stat status {};
  if (::lstat(pidfile_.c_str(), &status) == 0)
    ::unlink(pidfile_.c_str());
}

void Daemon::detach() {
  if (::chdir("/") != 0) {
    // "/" always exists; nothing to do if it can't be entered.
  }
  ::setsid();
  seal_process();

  const pid_t pid = ::fork();
  if (pid < 0) {
    // The launcher prints it.
    report_failure(std::string(PREFIX) + "fork #2 failed: " + error_text(errno));
    std::exit(1);
  }
  if (pid > 0)
    ::_exit(0);

  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY | O_APPEND);
  if (null_in >= 0) {
    ::dup2(null_in, STDIN_FILENO);
    ::close(null_in);
  }
  if (null_out >= 0) {
    ::dup2(null_out, STDOUT_FILENO);
    ::dup2(null_out, STDERR_FILENO);
    ::close(null_out);
  }
}

int Daemon::await_daemon(pid_t child, StartReport& report) const {
  // The first child ends as soon as it has forked the daemon.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  const StartReport::Outcome outcome = report.await(START_WAIT);
  switch (outcome.kind) {
    case StartReport::Outcome::Kind::ready:
      std::cout << outcome.line << '\n' << std::flush;
      return 0;
    case StartReport::Outcome::Kind::failed:
      std::cerr << outcome.line << '\n' << std::flush;
      return 1;
    case StartReport::Outcome::Kind::timed_out:
      std::cerr << PREFIX << "The daemon did not report within "
                << std::chrono::seconds(START_WAIT).count()
                << " s that it serves; it may still be starting (pid file " << pidfile_ << ").\n"
                << std::flush;
      return 1;
    case StartReport::Outcome::Kind::ended:
      break;
  }
  std::cerr << PREFIX << "The daemon ended before it served.\n" << std::flush;
  return 1;
}

void Daemon::report_ready(std::string_view line) {
  if (report_)
    report_->ready(line);
  report_.reset();
}

void Daemon::report_failure(std::string_view line) {
  if (report_)
    report_->failed(line);
  report_.reset();
}

int Daemon::start() {
  if (read_pid() != 0) {
    std::cerr << PREFIX << "Cannot start zolmar process. Pidfile " << pidfile_
              << " already exist. Process already running?\n"
              << std::flush;
    return 1;
  }
  std::optional<StartReport> report;
  try {
    report.emplace(StartReport::open());
  } catch (const std::system_error& error) {
    std::cerr << PREFIX << "Cannot wait for the daemon: " << error.what() << '\n' << std::flush;
    return 1;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::cerr << PREFIX << "fork #1 failed: " << error_text(errno) << '\n' << std::flush;
    return 1;
  }
  if (pid > 0)
    return await_daemon(pid, *report);

  report->keep_daemon_side();
  report_ = std::move(report);
  detach();
  std::string reason;
  if (!write_pidfile(reason)) {
    // Standard error is /dev/null by now: the system log and the launcher
    // are the only witnesses.
    const std::string line =
        std::string(PREFIX) + "Cannot write the pidfile " + pidfile_ + ": " + reason;
    ControllerLog{}.error(line);
    report_failure(line);
    return 1;
  }
  const int status = run();
  // A run that ends without a word still lets the launcher go.
  report_failure(std::string(PREFIX) + "The daemon ended before it served.");
  remove_pidfile();
  return status;
}

int Daemon::run_in_foreground() {
  seal_process();
  return run();
}

int Daemon::stop() {
  const int pid = read_pid();
  if (pid == 0)
    return 0;
  const auto failed = [&](int error) {
    std::cerr << PREFIX << "Error occurred while trying to stop the zolmar process: (" << error
              << ", '" << error_text(error) << "')" << std::flush;
    return 1;
  };
  // The process is pinned before it is looked at: the signals reach the
  // process that was checked, even if its pid is freed and reused meanwhile.
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    if (errno != ESRCH)
      return failed(errno);
    remove_pidfile();
    return 0;
  }
  switch (identity_.of(pid)) {
    case ProgramIdentity::Match::gone:
      ::close(pidfd);
      remove_pidfile();
      return 0;
    case ProgramIdentity::Match::other_program:
      ::close(pidfd);
      pidfile_message("process " + std::to_string(pid) + " is not a zolmarauthproxy daemon");
      return 0;
    case ProgramIdentity::Match::this_program:
      break;
  }
  int error = 0;
  for (;;) {
    if (pidfd_send_signal(pidfd, SIGTERM) != 0) {
      error = errno;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(pidfd);
  // ESRCH: the process has ended and been reaped.
  if (error != ESRCH)
    return failed(error);
  remove_pidfile();
  return 0;
}

int Daemon::status() const {
  const int pid = read_pid();
  if (pid == 0) {
    std::cout << "zolmarauthproxy is not running\n" << std::flush;
    return 3;
  }
  switch (identity_.of(pid)) {
    case ProgramIdentity::Match::this_program:
      std::cout << "zolmarauthproxy is running, pid " << pid << '\n' << std::flush;
      return 0;
    case ProgramIdentity::Match::gone:
      std::cout << "zolmarauthproxy is not running (the pid file " << pidfile_ << " names pid "
                << pid << ", which has ended)\n"
                << std::flush;
      return 1;
    case ProgramIdentity::Match::other_program:
      break;
  }
  std::cout << "zolmarauthproxy is not running (the pid file " << pidfile_ << " names pid " << pid
            << ", another program)\n"
            << std::flush;
  return 1;
}

int Daemon::restart() {
  const int status = stop();
  if (status != 0)
    return status;
  return start();
}

}  // namespace zolmar
