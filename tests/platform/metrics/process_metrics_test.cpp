#include "platform/metrics/process_metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace zolmar::platform::metrics {
namespace {

// The value of an unlabelled sample in an exposition.
double sample(const std::string& exposition, const std::string& name) {
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + " ", 0) == 0)
      return std::stod(line.substr(name.size() + 1));
  }
  ADD_FAILURE() << "no sample " << name << " in\n" << exposition;
  return -1;
}

TEST(ProcessMetricsTest, FollowTheProcessAtEachScrape) {
  Registry registry;
  add_process_metrics(registry);
  const std::string before = registry.exposition();

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = sample(before, "process_start_time_seconds");
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // this test run began less than an hour ago
  EXPECT_GT(sample(before, "process_resident_memory_bytes"), 1024 * 1024);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread extra;
  std::string during;
  {
    bool go = false;
    std::mutex m;
    std::condition_variable cv;
    extra = std::thread([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return go; });
    });
    during = registry.exposition();
    {
      std::lock_guard lock(m);
      go = true;
    }
    cv.notify_one();
    extra.join();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(sample(during, "process_open_fds"), sample(before, "process_open_fds") + 2);
  EXPECT_EQ(sample(during, "process_threads"), sample(before, "process_threads") + 1);
  EXPECT_EQ(sample(registry.exposition(), "process_open_fds"), sample(before, "process_open_fds"));
}

}  // namespace
}  // namespace zolmar::platform::metrics
