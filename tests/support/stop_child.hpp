#pragma once

// Stops a peer process a test started: SIGTERM, SIGKILL when it is still
// there after `grace`, and reaps it. Sets `pid` to -1; a pid of -1 or 0 is
// left alone, so calling it twice is harmless.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace zolmar::testing {

inline void stop_child(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(3)) {
  if (pid <= 0)
    return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

}  // namespace zolmar::testing
