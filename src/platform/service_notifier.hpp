#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace zolmar::platform {

// Tells the service manager how the service is doing, through the datagram
// socket that $NOTIFY_SOCKET names (systemd's notify protocol, services of
// Type=notify). Without that variable nobody is listening and every call
// does nothing. Each call returns the error of the send, or none.
class ServiceNotifier {
 public:
  // READY=1 and a status line: the service serves now.
  std::error_code ready(std::string_view status) const;
  // STOPPING=1: the service is shutting down.
  std::error_code stopping() const;
  // Any newline-separated KEY=VALUE lines.
  std::error_code notify(const std::string& lines) const;
};

}  // namespace zolmar::platform
