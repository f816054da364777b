#pragma once

#include <cstddef>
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

  // The MAX_SERVICE_CALLS that fits: half the limit. A call in flight holds
  // one descriptor, its connection (a name look-up one more for a moment);
  // the other half stays for the kept-alive and events connections, the
  // listeners, directory and upstream connections and the log. At least 1.
  std::int64_t fit_service_calls(std::int64_t configured) const;

  // What each RADIUS-over-TLS listener may hold open: established
  // connections and handshakes under way, each holding one descriptor.
  struct TlsCaps {
    std::size_t connections = 0;
    std::size_t handshakes = 0;
    bool operator==(const TlsCaps&) const = default;
  };

  // The caps that fit `listeners` TLS listeners: together they get a
  // quarter of the limit (the service calls take half, the rest stays for
  // everything else), each its share, of which its handshakes take at most
  // a quarter. At least 1 each; never above the caps asked for.
  TlsCaps fit_tls_listeners(TlsCaps configured, std::size_t listeners) const;

  // "Open file descriptor limit: 524288 (raised from 1024), hard limit 524288."
  std::string text() const;
};

}  // namespace zolmar
