#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace zolmar::testing {

// A process started by the test, killed (and reaped, when it is the test's
// child) when it goes out of scope.
class ChildProcess {
 public:
  // This program, detached like a daemon: a grandchild that init reaps, so
  // that it is gone from the process table once it has ended.
  static ChildProcess detached() {
    const auto forked = fork_with_ready_pipe([](int ready) {
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::close(ready);
        for (;;)
          ::pause();
      }
      const bool sent = ::write(ready, &grandchild, sizeof grandchild) == sizeof grandchild;
      ::_exit(sent ? 0 : 1);
    });
    if (!forked)
      return ChildProcess(-1);
    pid_t grandchild = -1;
    if (::read(forked->ready, &grandchild, sizeof grandchild) != sizeof grandchild)
      grandchild = -1;
    ::close(forked->ready);
    ::waitpid(forked->pid, nullptr, 0);
    ChildProcess process(grandchild);
    process.is_child_ = false;
    return process;
  }
  // Runs `body` in a forked child (this program), which then waits for a
  // signal forever. Returns once `body` has run.
  static ChildProcess fork_and_wait(const std::function<void()>& body = {}) {
    return once_ready(fork_with_ready_pipe([&body](int ready) {
      if (body)
        body();
      ::close(ready);
      for (;;)
        ::pause();
    }));
  }
  // `program 60` (by default sleep): another program. Returns once the
  // child runs it, not this program any more.
  static ChildProcess sleeping(const char* program = "sleep") {
    return once_ready(fork_with_ready_pipe(
        [program](int) { ::execlp(program, program, "60", static_cast<char*>(nullptr)); }));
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
  struct Forked {
    pid_t pid;
    int ready;  // the read end of the pipe whose write end the child holds
  };

  // Forks a child that runs `child` with the write end of a close-on-exec
  // pipe and never comes back from it (it ends with status 127 if it does).
  // None when there is no pipe to be had.
  static std::optional<Forked> fork_with_ready_pipe(const std::function<void(int)>& child) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
      return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      child(ready[1]);
      ::_exit(127);
    }
    ::close(ready[1]);
    return Forked{pid, ready[0]};
  }

  // The forked child, once it has closed its end of the pipe (by exec or on
  // purpose).
  static ChildProcess once_ready(const std::optional<Forked>& forked) {
    if (!forked)
      return ChildProcess(-1);
    char byte;
    while (::read(forked->ready, &byte, 1) > 0) {
    }
    ::close(forked->ready);
    return ChildProcess(forked->pid);
  }

  pid_t pid_;
  bool is_child_ = true;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace zolmar::testing
