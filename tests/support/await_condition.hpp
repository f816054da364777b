#pragma once

// Waiting for something a real process does: a file it writes, a line in
// its log, its end, a port it takes. The condition is checked again as soon
// as a file changes in one of the watched directories or the watched process
// ends, and at the latest after `recheck` (a port gives no event of its
// own); one overall limit bounds the wait. Header-only.
//
//   await_condition([&] { return text_of(log).find("ready") != npos; }, 20s,
//                   {.directories = {log.parent_path()}, .recheck = 500ms});

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace zolmar::testing {

struct AwaitWatch {
  // A file created, written, moved or removed in one of these wakes the
  // wait; a directory that does not exist yet is watched once it does (its
  // parent stands in until then).
  std::vector<std::filesystem::path> directories;
  // This process ending wakes the wait (a child or not).
  pid_t pid = -1;
  std::chrono::milliseconds recheck = std::chrono::milliseconds(20);
};

// A descriptor that becomes readable once process `pid` has ended; -1 when
// there is none.
inline int open_process_handle(pid_t pid) {
  if (pid <= 0)
    return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

inline bool await_condition(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                            const AwaitWatch& watch = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int ended = open_process_handle(watch.pid);
  std::set<std::string> watched;
  const auto add_watches = [&] {
    if (changes < 0)
      return;
    for (const auto& directory : watch.directories) {
      for (const auto& path : {directory, directory.parent_path()}) {
        if (watched.contains(path.string()))
          break;
        if (::inotify_add_watch(changes, path.c_str(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) >=
            0) {
          watched.insert(path.string());
          break;
        }
      }
    }
  };
  bool held = false;
  for (;;) {
    // Watch first, check then: a change between the two still wakes us.
    add_watches();
    held = condition();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (held || left.count() <= 0)
      break;
    pollfd wakers[2] = {{changes, POLLIN, 0}, {ended, POLLIN, 0}};
    const int ready = ::poll(wakers, 2, static_cast<int>(std::min(left, watch.recheck).count()));
    if (ready > 0 && (wakers[0].revents & POLLIN)) {
      char events[4096];
      while (::read(changes, events, sizeof events) > 0) {
      }
    }
    if (ready > 0 && (wakers[1].revents & POLLIN)) {
      // Ended for good: one more check, then no more wake-ups from it.
      ::close(ended);
      ended = -1;
    }
  }
  if (changes >= 0)
    ::close(changes);
  if (ended >= 0)
    ::close(ended);
  return held;
}

}  // namespace zolmar::testing
