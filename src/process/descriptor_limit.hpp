#pragma once

#include <cstdint>
#include <string>

namespace zolmar {

// The process's limit on open file descriptors (RLIMIT_NOFILE). Every
// datagram listener, log file, directory connection and second-factor call
// holds descriptors; running out of them is a failure of our own, so the
// soft limit is raised as far as the hard limit allows, and the number of
// service calls in flight is fitted to it.
struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t soft = 0;    // the soft limit now
  std::uint64_t hard = 0;

  // Raises the soft limit to the hard limit; on failure it stays as it was.
  static DescriptorLimit raise();

  // The MAX_SERVICE_CALLS that fits: a quarter of the limit. A call in
  // flight holds three descriptors (its connection and the HTTP library's
  // wake-up pair; measured: 3,016 open with 1,000 calls under way), a name
  // look-up two more for a moment, and the rest stays for the listeners,
  // directory connections and the log. At least 1.
  std::int64_t fit_service_calls(std::int64_t configured) const;

  // "Open file descriptor limit: 524288 (raised from 1024), hard limit 524288."
  std::string text() const;
};

}  // namespace zolmar
