/*
 * Runs UdpPort against a plain client socket over loopback, with the listener recording what the
 * port reports. The event loop runs only while a test calls run_until, on the test's own thread,
 * so a test decides what is queued before the port gets to read. The usual path is a send from the
 * client, a run of the loop until the listener has recorded enough, then checks on the records and
 * on the port's counters. Replies go the other way, through write, and are read straight from the
 * client socket.
 */
#include "platform/udp_port.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zolmar::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

struct Datagram {
  std::string text;
  std::string host;
  std::uint16_t port;
};

// Records what the port reports; optionally answers each datagram.
class RecordingListener : public DatagramListener {
 public:
  void port_opened(const std::shared_ptr<UdpPort>& port) override {
    ++opened;
    // Held weakly, so the recorder does not keep the port alive; a callback that wants to answer
    // has to lock it first.
    this->port = port;
  }
  void datagram_received(std::span<const std::uint8_t> data, const std::string& host,
                         std::uint16_t sender_port) override {
    std::string text(data.begin(), data.end());
    // Recorded before the throw below, so a datagram whose callback fails still counts in
    // `received`.
    received.push_back({text, host, sender_port});
    if (text == "throw")
      throw std::runtime_error("listener failed");
    if (on_datagram)
      on_datagram(text, host, sender_port);
  }
  void port_closed() override {
    // Counted before the hook runs, so `closed` is already 1 while on_closed is still at work.
    ++closed;
    if (on_closed)
      on_closed();
  }

  int opened = 0;
  int closed = 0;
  std::weak_ptr<UdpPort> port;
  std::vector<Datagram> received;
  std::function<void(const std::string&, const std::string&, std::uint16_t)> on_datagram;
  std::function<void()> on_closed;
};

class UdpPortTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free one. The socket is bound from here on, so tests can ask for
  // its port before anything is sent.
  UdpPortTest() : client_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}

  // Drives the loop on this thread until `done` holds or time runs out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      // An io_context that ran out of work stays stopped, and without restart the next run_for
      // would return at once without running anything.
      io_.restart();
      // Short slices, so that `done` is looked at again soon after a handler has changed
      // something.
      io_.run_for(5ms);
    }
    return true;
  }

  void send(const std::string& text, std::uint16_t port) {
    // A synchronous send: the loop need not run for it, which lets a test queue many datagrams
    // first.
    client_.send_to(asio::buffer(text),
                    udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }

  std::string receive_reply() {
    // The client socket is blocking; the reply is on its way by now or never.
    client_.non_blocking(false);
    struct timeval tv {
      2, 0
    };
    ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<char, 256> buffer{};
    udp::endpoint from;
    boost::system::error_code ec;
    const auto size = client_.receive_from(asio::buffer(buffer), from, 0, ec);
    // An error comes back as its message in angle brackets, so the caller's comparison fails and
    // shows the cause.
    return ec ? "<" + ec.message() + ">" : std::string(buffer.data(), size);
  }

  asio::io_context io_;
  udp::socket client_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
};

// The ceiling for a receive buffer asked for without CAP_NET_ADMIN.
long rmem_max() {
  std::ifstream in("/proc/sys/net/core/rmem_max");
  // Stays 0 when the file cannot be opened, which counts as a ceiling too low for the burst test.
  long bytes = 0;
  in >> bytes;
  return bytes;
}

TEST_F(UdpPortTest, BurstSentBeforeTheLoopReadsIsReceivedWhole) {
  // Thousands of users logging in at once: at the kernel's default buffer
  // size only a few hundred of these datagrams would wait for the loop.
  if (::geteuid() != 0 && rmem_max() < UdpPort::RECEIVE_BUFFER_BYTES)
    GTEST_SKIP() << "needs root or net.core.rmem_max of at least " << UdpPort::RECEIVE_BUFFER_BYTES;
  auto port = UdpPort::listen(io_.get_executor(), "127.0.0.1", 0, listener_);
  // The loop does not run during the sends, so all 3000 datagrams have to wait in the port's
  // receive buffer together.
  constexpr std::size_t BURST = 3000;
  const std::string datagram(100, 'x');
  for (std::size_t i = 0; i < BURST; ++i)
    send(datagram, port->local_port());

  EXPECT_TRUE(run_until([&] { return listener_->received.size() >= BURST; }));
  // The wait ends at BURST or more; this also rules out datagrams delivered twice.
  EXPECT_EQ(listener_->received.size(), BURST);
  EXPECT_EQ(port->datagrams_received(), BURST);
  port->stop_listening();
  EXPECT_TRUE(run_until([&] { return listener_->closed == 1; }));
}

TEST_F(UdpPortTest, RoundTripThenStopListeningClosesOnce) {
  listener_->on_datagram = [this](const std::string& text, const std::string& host,
                                  std::uint16_t port) {
    // Reversed, so the reply cannot be mistaken for what was sent: "hello" comes back as "olleh".
    std::string reply(text.rbegin(), text.rend());
    listener_->port.lock()->write(
        std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()), host, port);
  };
  auto port = UdpPort::listen(io_.get_executor(), "127.0.0.1", 0, listener_);
  // The loop has not run yet: port_opened must have been called before listen returned.
  EXPECT_EQ(listener_->opened, 1);
  EXPECT_EQ(listener_->port.lock(), port);
  // Port 0 was asked for, so local_port has to report the one the system chose.
  ASSERT_NE(port->local_port(), 0);
  EXPECT_TRUE(port->listening());

  send("hello", port->local_port());
  ASSERT_TRUE(run_until([&] { return listener_->received.size() == 1; }));
  EXPECT_EQ(listener_->received[0].text, "hello");
  EXPECT_EQ(listener_->received[0].host, "127.0.0.1");
  // The reported port must be the client's own, as the reply is addressed with it.
  EXPECT_EQ(listener_->received[0].port, client_.local_endpoint().port());
  EXPECT_EQ(receive_reply(), "olleh");

  port->stop_listening();
  // A second stop must do no harm: `closed` is still 1 at the end of the test.
  port->stop_listening();
  ASSERT_TRUE(run_until([&] { return listener_->closed == 1; }));
  EXPECT_FALSE(port->listening());

  send("late", port->local_port());
  // The condition never holds, so this simply runs the loop for 50 ms, time enough for a wrongly
  // accepted datagram to show up. The result is of no interest.
  run_until([] { return false; }, 50ms);
  EXPECT_EQ(listener_->received.size(), 1u);
  EXPECT_EQ(listener_->closed, 1);
  EXPECT_EQ(port->datagrams_received(), 1u);
}

// A stopping listener still answers what it holds (pending requests get their
// refusal): those replies leave before the socket closes.
TEST_F(UdpPortTest, RepliesSentWhileStoppingStillGoOut) {
  auto port = UdpPort::listen(io_.get_executor(), "127.0.0.1", 0, listener_);
  const auto client_port = client_.local_endpoint().port();
  // Runs inside port_closed, so the write comes when the port is already stopping. The span points
  // into a local string that ends with this callback, so the test also relies on write not needing
  // it afterwards.
  listener_->on_closed = [&] {
    const std::string last = "refused";
    port->write(std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()),
                "127.0.0.1", client_port);
  };
  port->stop_listening();
  ASSERT_TRUE(run_until([&] { return listener_->closed == 1; }));
  // `closed` turns 1 before the reply is even written, so the loop gets a little longer to finish
  // the sending and the closing.
  run_until([] { return false; }, 50ms);
  EXPECT_EQ(receive_reply(), "refused");
  EXPECT_FALSE(port->listening());
}

TEST_F(UdpPortTest, BindFailuresThrowCannotListen) {
  // Keeps its port bound during the test; the rows marked as taken or overlapping collide with it.
  auto first = UdpPort::listen(io_.get_executor(), "127.0.0.1", 0, listener_);
  // A listener of its own, because listener_ has already counted the opening of `first` and could
  // not show that the failed attempts opened nothing.
  auto other = std::make_shared<RecordingListener>();
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"127.0.0.1", first->local_port()},  // taken
           {"", first->local_port()},           // all interfaces overlaps the taken one
           {"999.0.0.1", 0},                    // not an address
           {"::", first->local_port()},         // both families overlap the taken one
           {"fe80::1%lo", 0},                   // a zone is no listen address
       }) {
    try {
      UdpPort::listen(io_.get_executor(), host, port, other);
      // Reached only when listen did not throw. The loop goes on, so one wrong row does not hide
      // the others.
      ADD_FAILURE() << "listening on '" << host << "':" << port << " should fail";
    } catch (const CannotListenError& error) {
      EXPECT_EQ(kind_name(error), "CannotListenError");
      EXPECT_NE(std::string(error.what()).find(std::to_string(port)), std::string::npos)
          << error.what();
    }
  }
  EXPECT_EQ(other->opened, 0);
}

TEST_F(UdpPortTest, FailingDatagramCallbackEndsThatDatagramOnly) {
  std::vector<std::string> reported;
  auto port = UdpPort::listen(io_.get_executor(), "127.0.0.1", 0, listener_,
                              [&](std::string_view where, std::exception_ptr error) {
                                try {
                                  std::rethrow_exception(error);
                                } catch (const std::exception& e) {
                                  reported.push_back(std::string(where) + ": " + e.what());
                                }
                              });
  // This text makes RecordingListener throw. The second datagram shows that reading goes on after
  // the failure.
  send("throw", port->local_port());
  send("after", port->local_port());
  ASSERT_TRUE(run_until([&] { return listener_->received.size() == 2; }));
  EXPECT_EQ(listener_->received[1].text, "after");
  EXPECT_EQ(port->callback_failures(), 1u);
  // One failure gives one report, with the place "datagram" ahead of the exception's text.
  EXPECT_EQ(reported, std::vector<std::string>{"datagram: listener failed"});
  EXPECT_TRUE(port->listening());
}

TEST_F(UdpPortTest, BurstLongerThanOneBatchArrivesWholeAndInOrder) {
  auto port = UdpPort::listen(io_.get_executor(), "127.0.0.1", 0, listener_);
  // All queued before the loop runs; kept well inside the socket's receive
  // buffer (each small datagram costs about a kilobyte of it).
  constexpr int COUNT = 150;
  // Each datagram carries its index as text, so a loss or a swap shows up as a mismatch at that
  // place.
  for (int i = 0; i < COUNT; ++i)
    send(std::to_string(i), port->local_port());
  const bool all = run_until([&] { return listener_->received.size() == COUNT; });
  // Has to end the test on failure, since the loop below indexes `received` up to COUNT.
  ASSERT_TRUE(all) << listener_->received.size() << " of " << COUNT;
  for (int i = 0; i < COUNT; ++i)
    ASSERT_EQ(listener_->received[i].text, std::to_string(i));
}

TEST_F(UdpPortTest, WritesFromOtherThreadsAreSentAndBadWritesLoseOnlyThemselves) {
  auto port = UdpPort::listen(io_.get_executor(), "127.0.0.1", 0, listener_);
  const auto client_port = client_.local_endpoint().port();
  const std::string text = "from a worker";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

  // The bad address goes first, so the good write has to survive it. The thread is joined before
  // the loop runs, and `text` outlives both, so the span stays valid throughout.
  std::thread([&] {
    port->write(bytes, "not an address", client_port);
    port->write(bytes, "127.0.0.1", client_port);
  }).join();
  // The result is not used, because the check that follows reports the actual count if the wait
  // ran out.
  run_until([&] { return port->write_failures() == 1; });
  EXPECT_EQ(port->write_failures(), 1u);
  EXPECT_EQ(receive_reply(), text);
}

}  // namespace
}  // namespace zolmar::platform
