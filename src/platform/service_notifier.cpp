#include "platform/service_notifier.hpp"

#include <systemd/sd-daemon.h>

namespace zolmar::platform {

std::error_code ServiceNotifier::ready(std::string_view status) const {
  return notify("READY=1\nSTATUS=" + std::string(status));
}

std::error_code ServiceNotifier::stopping() const {
  return notify("STOPPING=1");
}

std::error_code ServiceNotifier::notify(const std::string& lines) const {
  // 0 keeps NOTIFY_SOCKET set: READY and STOPPING come from the same process.
  const int result = ::sd_notify(0, lines.c_str());
  if (result < 0)
    return {-result, std::system_category()};
  return {};
}

}  // namespace zolmar::platform
