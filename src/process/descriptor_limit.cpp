/*
 * Raises the soft open-file limit and derives caps from it. The fitting methods compute from the
 * reading raise() took; if getrlimit fails the fields stay zero, and each cap then comes out as 1.
 */
#include "process/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace zolmar {

DescriptorLimit DescriptorLimit::raise() {
  DescriptorLimit limit;
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0)
    return limit;
  limit.before = limit.soft = current.rlim_cur;
  limit.hard = current.rlim_max;
  if (current.rlim_cur < current.rlim_max) {
    rlimit raised = current;
    raised.rlim_cur = current.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit.soft = raised.rlim_cur;
  }
  return limit;
}

std::int64_t DescriptorLimit::fit_service_calls(std::int64_t configured) const {
  // Even an unlimited soft limit, 2^64 - 1, halves to INT64_MAX, so the cast cannot overflow.
  const auto half = static_cast<std::int64_t>(std::min<std::uint64_t>(soft / 2, INT64_MAX));
  return std::max<std::int64_t>(1, std::min(configured, half));
}

DescriptorLimit::TlsCaps DescriptorLimit::fit_tls_listeners(TlsCaps configured,
                                                            std::size_t listeners) const {
  const std::uint64_t share = soft / 4 / std::max<std::size_t>(listeners, 1);
  const auto at_most = [](std::uint64_t wanted, std::uint64_t room) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(wanted, room)));
  };
  TlsCaps fitted;
  fitted.handshakes = at_most(configured.handshakes, share / 4);
  // Connections get what the handshakes leave: with soft 1024 and two listeners the share is 128,
  // so at most 32 handshakes and, beside those, 96 connections. The comparison keeps the unsigned
  // subtraction from wrapping when the share is 0 and handshakes is 1.
  fitted.connections =
      at_most(configured.connections, share > fitted.handshakes ? share - fitted.handshakes : 0);
  return fitted;
}

std::string DescriptorLimit::text() const {
  std::string text = "Open file descriptor limit: " + std::to_string(soft);
  if (soft != before)
    text += " (raised from " + std::to_string(before) + ")";
  return text + ", hard limit " + std::to_string(hard) + ".";
}

}  // namespace zolmar
