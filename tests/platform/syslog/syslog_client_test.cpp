#include "platform/syslog/syslog_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/free_port.hpp"
#include "support/rsyslog.hpp"
#include "support/silent_tcp_listener.hpp"
#include "support/temporary_directory.hpp"

namespace zolmar::platform::syslog {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedSyslog;
using testing::Rsyslog;

struct Change {
  bool connected;
  std::string reason;
};

// A client on the test's own loop, with what it reports kept.
struct Sender {
  Sender(boost::asio::io_context& io, SyslogTarget target,
         std::function<void(SyslogClientOptions&)> adjust = {}) {
    SyslogClientOptions options;
    options.target = std::move(target);
    options.identity = {"gw1", "zolmarauthproxy", "4242", "login"};
    options.backoff_initial = 50ms;
    options.backoff_max = 200ms;
    options.on_drop = [this] { ++drops; };
    options.on_change = [this](bool connected, const std::string& reason) {
      changes.push_back({connected, reason});
    };
    if (adjust)
      adjust(options);
    client = std::make_unique<SyslogClient>(io.get_executor(), std::move(options));
    client->start();
  }
  std::unique_ptr<SyslogClient> client;
  std::uint64_t drops = 0;
  std::vector<Change> changes;
};

// Runs the loop until `done` holds or `limit` passes; whether it held.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    io.run_for(10ms);
  }
  return true;
}

std::vector<ReceivedSyslog> received_from(const Rsyslog& rsyslog, const std::string& input) {
  std::vector<ReceivedSyslog> found;
  for (auto& message : rsyslog.received()) {
    if (message.input == input)
      found.push_back(std::move(message));
  }
  return found;
}

TEST(SyslogClient, RsyslogReceivesEachRecordIntactOverUdpTcpAndUnixSocket) {
  Rsyslog rsyslog;
  const struct {
    std::string input;
    SyslogTarget target;
  } transports[] = {
      {"imudp", {SyslogTransport::udp, "127.0.0.1", rsyslog.udp_port(), ""}},
      {"imtcp", {SyslogTransport::tcp, "localhost", rsyslog.tcp_port(), ""}},
      {"imuxsock", {SyslogTransport::unix_socket, "", 0, rsyslog.socket_path()}},
  };
  // A user name beyond ASCII, and a record long enough that a TCP frame
  // boundary in the wrong place would show.
  const std::vector<std::pair<SyslogSeverity, std::string>> records = {
      {SyslogSeverity::info, R"({"user":"jürgen.müller@例え.jp","result":"accept"})"},
      {SyslogSeverity::notice, R"({"user":"bob","result":"reject","reason":"wrong_password"})"},
      {SyslogSeverity::info,
       R"({"user":")" + std::string(3000, 'c') + R"(","result":"challenge"})"},
  };
  for (const auto& transport : transports) {
    SCOPED_TRACE(transport.input);
    boost::asio::io_context io;
    Sender sender(io, transport.target);
    for (const auto& [severity, json] : records)
      sender.client->submit(severity, json);
    ASSERT_TRUE(run_until(
        io, [&] { return received_from(rsyslog, transport.input).size() >= records.size(); }))
        << rsyslog.received().size() << " received";
    const auto received = received_from(rsyslog, transport.input);
    ASSERT_EQ(received.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(received[i].version, "1");
      EXPECT_EQ(received[i].facility, 10);
      EXPECT_EQ(received[i].severity, static_cast<int>(records[i].first));
      EXPECT_EQ(received[i].hostname, "gw1");
      EXPECT_EQ(received[i].app_name, "zolmarauthproxy");
      EXPECT_EQ(received[i].procid, "4242");
      EXPECT_EQ(received[i].msgid, "login");
      EXPECT_EQ(received[i].msg, records[i].second);
    }
    EXPECT_EQ(sender.drops, 0u);
    ASSERT_EQ(sender.changes.size(), 1u);
    EXPECT_TRUE(sender.changes[0].connected);
  }
}

TEST(SyslogClient, ReceiverDownThenUpIsReportedOnceEachWayAndGetsWhatWasQueued) {
  Rsyslog rsyslog;
  rsyslog.stop();
  boost::asio::io_context io;
  Sender sender(io, {SyslogTransport::tcp, "127.0.0.1", rsyslog.tcp_port(), ""});
  sender.client->submit(SyslogSeverity::notice, R"({"n":1})");
  sender.client->submit(SyslogSeverity::info, R"({"n":2})");
  // Several attempts fail (50, 100, 200, 200 ms ... apart): one report.
  EXPECT_FALSE(run_until(
      io, [] { return false; }, 1s));
  ASSERT_EQ(sender.changes.size(), 1u);
  EXPECT_FALSE(sender.changes[0].connected);
  EXPECT_NE(sender.changes[0].reason.find("refused"), std::string::npos)
      << sender.changes[0].reason;
  EXPECT_EQ(sender.client->queued(), 2u);

  rsyslog.start();
  ASSERT_TRUE(run_until(io, [&] { return rsyslog.received().size() == 2; }));
  ASSERT_EQ(sender.changes.size(), 2u);
  EXPECT_TRUE(sender.changes[1].connected);
  EXPECT_EQ(rsyslog.received()[0].msg, R"({"n":1})");
  EXPECT_EQ(rsyslog.received()[1].msg, R"({"n":2})");

  // The receiver ends the connection: lost once, back once, and what was
  // queued meanwhile arrives.
  rsyslog.stop();
  ASSERT_TRUE(run_until(io, [&] { return sender.changes.size() == 3; }));
  EXPECT_FALSE(sender.changes[2].connected);
  sender.client->submit(SyslogSeverity::info, R"({"n":3})");
  run_until(
      io, [] { return false; }, 500ms);
  rsyslog.start();
  ASSERT_TRUE(run_until(io, [&] { return rsyslog.received().size() == 3; }));
  EXPECT_EQ(rsyslog.received()[2].msg, R"({"n":3})");
  ASSERT_EQ(sender.changes.size(), 4u);
  EXPECT_TRUE(sender.changes[3].connected);
  EXPECT_EQ(sender.drops, 0u);
}

TEST(SyslogClient, ReceiverThatNeverReadsCostsDropsNotTheLoop) {
  // A small window fills sooner.
  zolmar::testing::SilentTcpListener receiver(0, 4096);
  boost::asio::io_context io;
  Sender sender(io, {SyslogTransport::tcp, "127.0.0.1", receiver.port(), ""},
                [](SyslogClientOptions& options) { options.max_queued = 1000; });
  // Every 2 ms a burst of records, 40 MB in all: far more than the queue
  // and both sockets' buffers hold. A heartbeat on the same loop measures
  // how long the loop was ever kept from it.
  const std::string record = R"({"user":")" + std::string(4000, 'x') + R"("})";
  constexpr int BURSTS = 200;
  constexpr int PER_BURST = 50;
  int bursts = 0;
  auto longest_submit = std::chrono::steady_clock::duration::zero();
  boost::asio::steady_timer burst_timer(io);
  std::function<void()> burst = [&] {
    for (int i = 0; i < PER_BURST; ++i) {
      const auto before = std::chrono::steady_clock::now();
      sender.client->submit(SyslogSeverity::info, record);
      longest_submit = std::max(longest_submit, std::chrono::steady_clock::now() - before);
    }
    if (++bursts < BURSTS) {
      burst_timer.expires_after(2ms);
      burst_timer.async_wait([&](auto) { burst(); });
    }
  };
  burst();
  auto last_beat = std::chrono::steady_clock::now();
  auto longest_gap = std::chrono::steady_clock::duration::zero();
  boost::asio::steady_timer heartbeat(io);
  std::function<void()> beat = [&] {
    const auto now = std::chrono::steady_clock::now();
    longest_gap = std::max(longest_gap, now - last_beat);
    last_beat = now;
    heartbeat.expires_after(5ms);
    heartbeat.async_wait([&](auto error) {
      if (!error)
        beat();
    });
  };
  beat();
  ASSERT_TRUE(run_until(
      io, [&] { return bursts == BURSTS; }, 60s));
  run_until(
      io, [] { return false; }, 200ms);
  heartbeat.cancel();

  EXPECT_LT(longest_gap, 250ms) << "the loop stalled";
  EXPECT_LT(longest_submit, 50ms);
  EXPECT_GT(sender.client->dropped(), 0u);
  EXPECT_EQ(sender.drops, sender.client->dropped());
  EXPECT_EQ(sender.client->queued(), 1000u);
  EXPECT_TRUE(sender.client->connected());
  // Of 10,000 records, what is neither queued nor dropped is in the one
  // write in flight (64 KiB) or was taken by the kernel's buffers.
  const auto sent = BURSTS * PER_BURST - sender.client->queued() - sender.client->dropped();
  EXPECT_LT(sent * record.size(), 32u * 1024 * 1024);
  sender.client->stop();
  EXPECT_EQ(sender.client->queued(), 0u);
}

TEST(SyslogClient, StreamSocketAtTheUnixPathIsReportedAndRetried) {
  testing::TemporaryDirectory dir("syslog-stream");
  const std::string path = dir / "stream.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  boost::asio::io_context io;
  Sender sender(io, {SyslogTransport::unix_socket, "", 0, path});
  sender.client->submit(SyslogSeverity::info, "{}");
  run_until(
      io, [] { return false; }, 500ms);
  ::close(listener);
  ASSERT_EQ(sender.changes.size(), 1u);
  EXPECT_FALSE(sender.changes[0].connected);
  EXPECT_EQ(sender.changes[0].reason, path + ": the socket is not a datagram socket");
  // Kept for a receiver that comes: nothing was lost yet.
  EXPECT_EQ(sender.client->queued(), 1u);
  EXPECT_EQ(sender.drops, 0u);
}

}  // namespace
}  // namespace zolmar::platform::syslog
