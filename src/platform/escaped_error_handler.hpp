#pragma once

#include <exception>
#include <functional>
#include <string_view>

namespace zolmar::platform {

// Receives a failure that escaped a function the loop (or a worker) called: a
// datagram callback, a timer, a posted function, a worker job. The failure
// ends that call only; the handler decides whether to log it. `where` names
// the kind of call ("datagram", "timer", "posted function", "worker job").
// The platform layer logs nothing itself. A handler must not throw.
using EscapedErrorHandler = std::function<void(std::string_view where, std::exception_ptr error)>;

// Hands the current exception to `handler` when there is one; swallows it
// otherwise. Call inside a catch block.
inline void report_escaped_error(const EscapedErrorHandler& handler,
                                 std::string_view where) noexcept {
  if (!handler)
    return;
  try {
    handler(where, std::current_exception());
  } catch (...) {
    // A failing error handler must not take the loop down with it.
  }
}

}  // namespace zolmar::platform
