#pragma once

#include "platform/metrics/registry.hpp"

namespace zolmar::platform::metrics {

// The usual process families, read from /proc at each scrape:
// process_start_time_seconds, process_resident_memory_bytes,
// process_open_fds and process_threads. A figure /proc does not give is
// NaN rather than a made-up number.
void add_process_metrics(Registry& registry);

}  // namespace zolmar::platform::metrics
