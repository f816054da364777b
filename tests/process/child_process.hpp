#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace zolmar::testing {

// A process started by the test, killed (and reaped, when it is the test's
// child) when it goes out of scope.
class ChildProcess {
 public:
  // This program, detached like a daemon: a grandchild that init reaps, so
  // that it is gone from the process table once it has ended.
  static ChildProcess detached() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
      return ChildProcess(-1);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::close(ready[1]);
        for (;;)
          ::pause();
      }
      const bool sent = ::write(ready[1], &grandchild, sizeof grandchild) == sizeof grandchild;
      ::_exit(sent ? 0 : 1);
    }
    ::close(ready[1]);
    pid_t grandchild = -1;
    if (::read(ready[0], &grandchild, sizeof grandchild) != sizeof grandchild)
      grandchild = -1;
    ::close(ready[0]);
    ::waitpid(child, nullptr, 0);
    ChildProcess process(grandchild);
    process.is_child_ = false;
    return process;
  }
  // Runs `body` in a forked child (this program), which then waits for a
  // signal forever. Returns once `body` has run.
  static ChildProcess fork_and_wait(const std::function<void()>& body = {}) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
      return ChildProcess(-1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      if (body)
        body();
      ::close(ready[1]);
      for (;;)
        ::pause();
    }
    return ChildProcess(pid, ready);
  }
  // `program 60` (by default sleep): another program. Returns once the
  // child runs it, not this program any more.
  static ChildProcess sleeping(const char* program = "sleep") {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
      return ChildProcess(-1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::execlp(program, program, "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return ChildProcess(pid, ready);
  }

  explicit ChildProcess(pid_t pid) : pid_(pid), reaped_(pid <= 0) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(other.pid_), is_child_(other.is_child_), reaped_(other.reaped_) {
    other.reaped_ = true;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      if (is_child_)
        ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Still running: not ended (a detached process: still in the process table).
  bool running() {
    if (reaped_)
      return false;
    if (!is_child_)
      return ::kill(pid_, 0) == 0;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0)
      return true;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // Waits for the end of a child; the signal that ended it, or 0.
  int wait_for_signal() {
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  // Waits until the child closes its end of `ready` (by exec or on purpose).
  ChildProcess(pid_t pid, int ready[2]) : ChildProcess(pid) {
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) > 0) {
    }
    ::close(ready[0]);
  }

  pid_t pid_;
  bool is_child_ = true;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace zolmar::testing
