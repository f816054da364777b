/*
 * Starts RadiusService objects on loopback ports and checks what the handler and the log see of
 * it. Each test creates the event loop first, gives its executor to the listener and the loop
 * itself to the service, then starts the service through the loop or directly. One test runs the
 * loop on a second thread and stops it from the test thread; the other only polls it once at the
 * end.
 */
#include "radius/radius_service.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "radius/radius_test_support.hpp"
#include "support/log_capture.hpp"

namespace zolmar {
namespace {

using testing::LogCapture;

// The counters are plain ints, so a test may read them only before the loop's thread starts or
// after it has been joined. authenticate finishes without sending a reply.
class CountingHandler : public AuthHandler {
 public:
  void on_protocol_start() override { ++starts; }
  void on_protocol_stop() override { ++stops; }
  boost::asio::awaitable<void> authenticate(std::shared_ptr<RadiusTransporter>) override {
    co_return;
  }
  int starts = 0;
  int stops = 0;
};

ServerConfig server(std::int64_t port, bool append_mode) {
  ServerConfig config;
  config.name = "Server 1 \"standard\" (127.0.0.1:" + std::to_string(port) + ")";
  config.host = "127.0.0.1";
  config.port = port;
  config.use_append_mode = append_mode;
  config.append_mode_separator = "::";
  return config;
}

std::shared_ptr<RADIUSAccess> listener(platform::EventLoop& loop,
                                       std::shared_ptr<CountingHandler> handler) {
  return std::make_shared<RADIUSAccess>("Server 1", ClientTable::everyone("secret"),
                                        testing::shared_test_dictionary(), std::move(handler), "",
                                        ReplySettings{}, loop.executor());
}

TEST(RadiusServiceTest, StartsListeningAndStopCallsTheHandlerAtOnceAndWhenClosed) {
  LogCapture::instance().clear();
  platform::EventLoop loop;
  auto handler = std::make_shared<CountingHandler>();
  auto service = std::make_shared<RadiusService>(server(0, true), listener(loop, handler), loop);
  loop.services().add(service);
  loop.services().start_all();
  ASSERT_TRUE(service->listener());
  EXPECT_EQ(handler->starts, 1);
  EXPECT_TRUE(
      LogCapture::instance().contains("Server 1 \"standard\" (127.0.0.1:0) - Started listening."));
  EXPECT_TRUE(LogCapture::instance().contains("Using append mode with separator: '::'"));

  std::thread runner([&] { loop.run(); });
  loop.stop();
  runner.join();
  // Once directly from stop, once when the loop reported the port closed.
  EXPECT_EQ(handler->stops, 2);
  EXPECT_TRUE(LogCapture::instance().contains("Stopped listening."));
}

TEST(RadiusServiceTest, APortThatCannotBeBoundFailsTheStart) {
  LogCapture::instance();
  platform::EventLoop loop;
  auto first = std::make_shared<RadiusService>(
      server(0, false), listener(loop, std::make_shared<CountingHandler>()), loop);
  first->start();
  // The bound port is known only after the start, because port 0 was asked for.
  const auto taken = first->listener()->local_port();
  RadiusService second(server(taken, false), listener(loop, std::make_shared<CountingHandler>()),
                       loop);
  EXPECT_THROW(second.start(), platform::CannotListenError);
  // 70000 is above 65535, the highest port number, so no socket can be bound to it.
  RadiusService out_of_range(server(70000, false),
                             listener(loop, std::make_shared<CountingHandler>()), loop);
  EXPECT_THROW(out_of_range.start(), platform::CannotListenError);
  first->stop();
  loop.context().poll();  // lets the port finish closing
}

}  // namespace
}  // namespace zolmar
