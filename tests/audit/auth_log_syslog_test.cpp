/*
 * Checks how the syslog destination behaves while its receiver is away and after it comes back.
 * The test drives the event loop itself in real time, against a local port that is first closed
 * and later opened. It follows the same records through three views: the captured log lines, the
 * sink's queue and the exposed drop counter.
 */
#include "audit/auth_log_syslog.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/metrics/registry.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/silent_tcp_listener.hpp"

namespace zolmar {
namespace {

using namespace std::chrono_literals;

// run_for() returns early when work runs out and leaves the context stopped, so it is restarted
// before each run.
void run_for(boost::asio::io_context& io, std::chrono::milliseconds span) {
  io.restart();
  io.run_for(span);
}

// Runs the loop in slices of 20 ms and tests the condition between them. The condition is tested
// before the deadline, so one met during the last slice still counts as success.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    run_for(io, 20ms);
  }
  return true;
}

// Reads the value after the series name up to the line break; "absent" keeps a missing series
// apart from a count of 0.
std::string dropped(const platform::metrics::Registry& registry) {
  const std::string exposition = registry.exposition();
  const std::string series = "zolmarauthproxy_auth_records_dropped_total{destination=\"syslog\"} ";
  const auto at = exposition.find(series);
  if (at == std::string::npos)
    return "absent";
  return exposition.substr(at + series.size(), exposition.find('\n', at) - at - series.size());
}

// The receiver down at start: one warning however many attempts fail, one
// line when it is there; the records queued meanwhile are sent, and only
// what the queue could not hold is dropped and counted.
TEST(AuthLogSyslog, ReceiverDownIsOneWarningAndBackIsOneLine) {
  auto& capture = testing::LogCapture::instance();
  capture.clear();
  // Nothing listens on this port yet, so connection attempts are refused at once instead of timing
  // out.
  const auto port = static_cast<std::uint16_t>(testing::unused_tcp_port());
  const std::string where = "tcp://127.0.0.1:" + std::to_string(port);
  boost::asio::io_context io;
  const auto registry = std::make_shared<platform::metrics::Registry>();
  // The final 2 is the queue's limit, small enough for a third record to overflow it.
  AuthLogSyslog sink(io.get_executor(),
                     {platform::syslog::SyslogTransport::tcp, "127.0.0.1", port, ""},
                     std::make_shared<AuthRecordMetrics>(registry), 2);
  // The series has to be exposed at 0 before anything is dropped.
  EXPECT_EQ(dropped(*registry), "0");
  sink.write(AnswerResult::reject, R"({"result":"reject"})");
  sink.write(AnswerResult::accept, R"({"result":"accept"})");
  // The loop has not run yet, so the first two records still fill the queue and this one is
  // dropped.
  sink.write(AnswerResult::challenge, R"({"result":"challenge"})");
  EXPECT_EQ(dropped(*registry), "1");
  // Attempts after 0, 0.5 and 1.5 s.
  run_for(io, 2s);
  const auto warnings = capture.matching("Syslog receiver unavailable (" + where + ")");
  // Several attempts have failed by now, yet only the first may have logged.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(" - WARNING - "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("): Connection refused (127.0.0.1:" + std::to_string(port) + ")."),
            std::string::npos)
      << warnings[0];
  EXPECT_FALSE(capture.contains("Syslog receiver connected"));

  // Opening the same port lets the sink's next attempt succeed without any call from the test.
  testing::SilentTcpListener listener(port);
  // The limit leaves room for the growing pause between attempts. An empty queue means that the
  // two waiting records have left it.
  ASSERT_TRUE(run_until(
      io, [&] { return sink.queued() == 0; }, 10s));
  const auto back = capture.matching("Syslog receiver connected (" + where + ").");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find(" - INFO - "), std::string::npos) << back[0];
  // The capture was not cleared in between, so this count covers the whole test.
  EXPECT_EQ(capture.matching("Syslog receiver unavailable").size(), 1u);
  // Still 1: the queued records were not counted as dropped on their way out.
  EXPECT_EQ(dropped(*registry), "1");
}

}  // namespace
}  // namespace zolmar
