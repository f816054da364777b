#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace zolmar::testing {

// A child of the test process, killed and reaped when it goes out of scope
// unless the test reaped it.
class ChildProcess {
 public:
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
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_) {
    other.reaped_ = true;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Still running (not ended, not reaped).
  bool running() {
    if (reaped_)
      return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0)
      return true;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // Waits for the end; the signal that ended it, or 0.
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
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace zolmar::testing
