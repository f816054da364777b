#pragma once

// Stops a process a test started, by its id: SIGTERM, SIGKILL when it is
// still there after `grace`, and reaps it when it is the test's child (a
// daemon that detached is waited for until it is gone). Sets `pid` to -1; a
// pid of -1 or 0 is left alone, so calling it twice is harmless.

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/await_condition.hpp"

namespace zolmar::testing {

inline void stop_process(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(3)) {
  if (pid <= 0)
    return;
  // Gone already (and reaped) when there is no handle to it.
  const int ended = open_process_handle(pid);
  if (ended >= 0) {
    ::kill(pid, SIGTERM);
    pollfd gone{ended, POLLIN, 0};
    if (::poll(&gone, 1, static_cast<int>(grace.count())) <= 0) {
      ::kill(pid, SIGKILL);
      ::poll(&gone, 1, -1);
    }
    ::close(ended);
  }
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace zolmar::testing
