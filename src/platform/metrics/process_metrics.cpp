#include "platform/metrics/process_metrics.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace zolmar::platform::metrics {

namespace {

constexpr double NOT_KNOWN = std::numeric_limits<double>::quiet_NaN();

// Seconds since the epoch at which this process started: its start in clock
// ticks after boot (field 22 of /proc/self/stat) plus the boot time.
double read_start_time() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line))
    return NOT_KNOWN;
  // The command name (field 2) may hold blanks and parentheses: count the
  // fields from its closing parenthesis.
  const auto close = line.rfind(')');
  if (close == std::string::npos)
    return NOT_KNOWN;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // After the name come field 3 (state) onwards; starttime is field 22.
  for (int n = 3; n <= 22 && fields >> field; ++n) {
  }
  if (!fields)
    return NOT_KNOWN;
  std::ifstream system_stat("/proc/stat");
  std::string key;
  double boot_time = NOT_KNOWN;
  while (system_stat >> key) {
    if (key == "btime") {
      system_stat >> boot_time;
      break;
    }
    system_stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (std::isnan(boot_time) || ticks <= 0)
    return NOT_KNOWN;
  return boot_time + std::stod(field) / static_cast<double>(ticks);
}

double read_resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0;
  double resident = 0;
  if (!(statm >> size >> resident))
    return NOT_KNOWN;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double read_open_descriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/self/fd", ec);
  if (ec)
    return NOT_KNOWN;
  double count = 0;
  for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries);
       it.increment(ec)) {
    if (ec)
      return NOT_KNOWN;
    ++count;
  }
  // The listing's own descriptor is not one of ours.
  return count - 1;
}

double read_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0)
      return std::stod(line.substr(8));
  }
  return NOT_KNOWN;
}

}  // namespace

void add_process_metrics(Registry& registry) {
  // The start does not move: read once.
  const double start = read_start_time();
  registry.gauge("process_start_time_seconds", "Start time of the process since the Unix epoch.")
      .with({})
      .set(start);
  registry.gauge("process_resident_memory_bytes", "Resident memory size in bytes.")
      .with({})
      .read_from(read_resident_bytes);
  registry.gauge("process_open_fds", "Number of open file descriptors.")
      .with({})
      .read_from(read_open_descriptors);
  registry.gauge("process_threads", "Number of threads of the process.")
      .with({})
      .read_from(read_threads);
}

}  // namespace zolmar::platform::metrics
