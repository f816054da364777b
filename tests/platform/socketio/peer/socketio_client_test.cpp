/*
 * Runs the Socket.IO client against real peers on local ports: a test server, proxies, and peers
 * that refuse, stall or answer wrongly. The test's own thread drives the client by running Loop
 * until a condition holds, so callbacks run only inside those calls and need no locks. Recorder
 * gathers events and disconnects, while connect_and_wait turns the callback of connect() into a
 * returned exception_ptr, null on success. Handlers are registered before connecting, so that
 * nothing the server sends is missed. Server output is read as printed lines, which show what
 * really arrived at the other end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/socketio/peer/socketio_test_server.hpp"
#include "platform/socketio/socketio_client.hpp"
#include "platform/socketio/socketio_error.hpp"
#include "support/descriptor_exhaustion.hpp"
#include "support/free_port.hpp"
#include "support/misbehaving_peer.hpp"
#include "support/tinyproxy.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::platform::socketio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::SocketIOTestServer;
using testing::MisbehavingPeer;

constexpr const char* PATH = "/ws/socket.io";

// The loop every client of a test runs on, driven by the test's own thread.
class Loop {
 public:
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }

  // Runs the loop until `done()` holds; false when `limit` passes first.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds limit = 15s) {
    // The condition is tested before the clock, so one that already holds succeeds without running
    // a handler. Slices of 10 ms let done() be asked again even when it depends on something
    // outside the loop, such as a line from the server.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end)
        return false;
      io_.run_one_for(10ms);
    }
    return true;
  }

  // Runs the loop for `duration` of real time (the client's timers are real).
  void run_for(std::chrono::milliseconds duration) { io_.run_for(duration); }

  // True when the loop runs out of work within `limit`: nothing is left
  // waiting on a socket or a timer.
  bool runs_dry(std::chrono::milliseconds limit) {
    // Without the guard, run_for returns early once no handler, socket wait or timer is pending,
    // and the context is then stopped; if the limit passes first, it is not. The guard is not put
    // back, so this has to be the last use of the loop.
    work_.reset();
    io_.run_for(limit);
    return io_.stopped();
  }

  // Runs the loop until the server prints a line starting with `prefix`.
  std::optional<std::string> run_until_line(SocketIOTestServer& server, std::string_view prefix,
                                            std::chrono::milliseconds limit = 5s) {
    // The server is asked with a wait of 0 ms, because a blocking wait would hold up the thread
    // that drives the client, and the client may still have to send what makes the server print
    // the line.
    std::optional<std::string> line;
    run_until([&] { return (line = server.wait_for(prefix, 0ms)).has_value(); }, limit);
    return line;
  }

 private:
  // Declared before work_, which is built from it and has to be destroyed first.
  boost::asio::io_context io_;
  // Keeps run_one_for waiting for the next event instead of returning at once.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
};

// What the client's callbacks saw, with the thread each ran on.
class Recorder {
 public:
  // Arguments are copied, as the handler is only lent a reference to them.
  struct Event {
    std::string name;
    json args;
    std::thread::id thread;
  };

  // Lets a vector be built with a fixed number of recorders in place. With copying deleted, such a
  // vector cannot grow, so the addresses held by the callbacks stay valid.
  Recorder() = default;
  // Records `names` and the disconnects of `client` from the start.
  Recorder(SocketIOClient& client, const std::vector<std::string>& names) { listen(client, names); }
  Recorder(const Recorder&) = delete;  // the client's callbacks hold on to this one
  Recorder& operator=(const Recorder&) = delete;

  void listen(SocketIOClient& client, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      // The callback is given the arguments but not the event's name, so each handler carries its
      // own copy of it.
      client.on(name, [this, name](const json& args) {
        events.push_back({name, args, std::this_thread::get_id()});
      });
    }
    client.on_disconnect([this](const std::string& reason) {
      disconnects.push_back(reason);
      threads.push_back(std::this_thread::get_id());
    });
  }

  std::vector<Event> events;
  std::vector<std::string> disconnects;
  // Filled by the disconnect handler only, one entry for each entry of disconnects; events carry
  // their own thread.
  std::vector<std::thread::id> threads;
};

// Runs connect() on the loop until it completes; null means connected.
std::exception_ptr connect_and_wait(Loop& loop, SocketIOClient& client,
                                    std::chrono::milliseconds limit = 15s) {
  // Two kinds of empty are kept apart: no value means that connect() has not completed, while a
  // value holding a null pointer means that it succeeded.
  std::optional<std::exception_ptr> result;
  client.connect([&](std::exception_ptr error) { result = error; });
  if (!loop.run_until([&] { return result.has_value(); }, limit)) {
    // The failure is recorded here as well as returned, because a test that expects an error would
    // otherwise take this one for the error it was waiting for.
    ADD_FAILURE() << "connect did not complete";
    return std::make_exception_ptr(std::runtime_error("connect did not complete"));
  }
  return *result;
}

// Gives "" for null, so comparing the result with "" checks for success and prints the cause when
// the check fails.
std::string error_text(const std::exception_ptr& error) {
  if (!error)
    return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

SocketIOClientOptions plain_options(int port) {
  SocketIOClientOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(port);
  options.path = PATH;
  // Shorter than the 15 s that connect_and_wait allows by default, so a stalled opening ends with
  // the client's own time-out and its message, not with the helper giving up.
  options.connect_timeout = 10s;
  return options;
}

// A self-signed certificate for "localhost" only, made once per test run.
struct TestCertificate {
  std::filesystem::path dir;
  std::string key, cert;

  static const TestCertificate& get() {
    // The static is initialised once, on first use, so tests that need no certificate do not run
    // openssl. If the lambda throws, the next call tries again.
    static const TestCertificate instance = [] {
      TestCertificate c;
      // The process id in the name keeps test processes that run at the same time from overwriting
      // each other's key and certificate.
      c.dir =
          std::filesystem::temp_directory_path() / ("zolmar_sio_cert_" + std::to_string(getpid()));
      std::filesystem::create_directories(c.dir);
      c.key = (c.dir / "key.pem").string();
      c.cert = (c.dir / "cert.pem").string();
      const std::string command =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
          c.key + " -out " + c.cert +
          " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null";
      if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl req failed");
      return c;
    }();
    return instance;
  }
};

// With false the context is left without the test certificate, so the server's self-signed one has
// no trusted root and verification has to fail.
std::shared_ptr<boost::asio::ssl::context> tls_context(bool trust_test_cert) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  if (trust_test_cert)
    context->load_verify_file(TestCertificate::get().cert);
  return context;
}

// --- opening, events, emits and closing, over plain HTTP and over TLS -------

class SocketIOSessionTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }

  std::vector<std::string> server_args() const {
    if (!tls())
      return {};
    const auto& cert = TestCertificate::get();
    return {"--tls", cert.key, cert.cert};
  }

  SocketIOClientOptions options(int port) const {
    auto options = plain_options(port);
    if (tls()) {
      options.url = "https://localhost:" + std::to_string(port);
      options.tls_context = tls_context(true);
    }
    return options;
  }
};

TEST_P(SocketIOSessionTest, OpensOverWebSocketExchangesEventsAndClosesCleanly) {
  SocketIOTestServer server(server_args());
  Loop loop;
  std::vector<std::string> diagnostics;
  SocketIOClient client(loop.executor(), options(server.port()),
                        [&](const std::string& line) { diagnostics.push_back(line); });
  Recorder recorder(client, {"echo", "transactionConfirmed"});

  ASSERT_EQ(error_text(connect_and_wait(loop, client)), "");
  EXPECT_TRUE(client.connected());
  // The namespace is joined only after the upgrade, so the server already sees WebSocket.
  const auto joined = server.wait_for("connected ");
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->ends_with(" websocket")) << *joined;

  // Server to client: JSON arguments by position, extra trailing ones kept.
  server.command(
      R"(emit transactionConfirmed ["transactionConfirmation.42",{"id":42,"ok":true},"Q9vb"])");
  // Client to server, echoed back.
  client.emit("echo", json::array({json{{"a", {1, 2}}}, "x"}));

  ASSERT_TRUE(loop.run_until([&] { return recorder.events.size() >= 2; }));
  // The server's own event and the echo start from different ends and may arrive in either order.
  // Sorting a copy by name puts "echo" before "transactionConfirmed", which makes the indexes
  // below fixed.
  auto events = recorder.events;
  std::sort(events.begin(), events.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(events[0].name, "echo");
  EXPECT_EQ(events[0].args, json::array({json{{"a", {1, 2}}}, "x"}));
  EXPECT_EQ(events[1].args,
            json::array({"transactionConfirmation.42", json{{"id", 42}, {"ok", true}}, "Q9vb"}));
  ASSERT_TRUE(server.wait_for(R"(event echo [{"a":[1,2]},"x"] websocket)"));

  // Clean close: the server sees a Socket.IO disconnect, not a transport loss.
  client.close();
  // Both checks come before the loop runs again: close() must take effect for the caller at once,
  // even though the disconnect has yet to reach the server.
  EXPECT_FALSE(client.connected());
  EXPECT_THROW(client.emit("echo"), SocketIOError);
  const auto left = loop.run_until_line(server, "disconnected ");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "disconnected client namespace disconnect");
  // The result is not checked here, because the comparison that follows fails just the same on a
  // time-out and also prints the last line seen.
  loop.run_until([&] { return diagnostics.back() == "connection closed"; });
  EXPECT_EQ(diagnostics.back(), "connection closed");
  EXPECT_TRUE(recorder.disconnects.empty()) << "a close asked for is not reported as a loss";
}

// Each session test runs twice, with GetParam() false for plain HTTP and true for TLS; the name
// generator makes the two readable in the test output.
INSTANTIATE_TEST_SUITE_P(Transports, SocketIOSessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// --- one thread for many clients --------------------------------------------

// Clients of several servers share the loop's one thread: each opens,
// exchanges events and closes while the others do, and every handler runs on
// the thread that drives the loop.
TEST(SocketIOClientTest, ManyClientsShareTheLoopsThread) {
  constexpr int CLIENTS = 3;
  std::vector<std::unique_ptr<SocketIOTestServer>> servers;
  for (int i = 0; i < CLIENTS; ++i)
    servers.push_back(std::make_unique<SocketIOTestServer>());
  Loop loop;
  std::vector<std::unique_ptr<SocketIOClient>> clients;
  // Sized once and never resized, like the two vectors below it: the callbacks keep references
  // into them until the clients are done.
  std::vector<Recorder> recorders(CLIENTS);
  std::vector<std::optional<std::exception_ptr>> opened(CLIENTS);
  std::vector<std::thread::id> completed_on(CLIENTS);
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(
        std::make_unique<SocketIOClient>(loop.executor(), plain_options(servers[i]->port())));
    recorders[i].listen(*clients[i], {"echo", "ping"});
    // The index is captured by value, since the loop variable has moved on by the time the
    // callback runs.
    clients[i]->connect([&, i](std::exception_ptr error) {
      opened[i] = error;
      completed_on[i] = std::this_thread::get_id();
    });
  }
  ASSERT_TRUE(loop.run_until([&] {
    return std::all_of(opened.begin(), opened.end(), [](auto& o) { return o.has_value(); });
  }));
  for (int i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(error_text(*opened[i]), "");
    EXPECT_EQ(completed_on[i], std::this_thread::get_id());
    ASSERT_TRUE(servers[i]->wait_for("connected "));
    // Each client sends its own index and is sent the same one by its server, so an event
    // delivered to the wrong client would show up as a wrong number.
    clients[i]->emit("echo", json::array({i}));
    servers[i]->command("emit ping [" + std::to_string(i) + "]");
  }
  ASSERT_TRUE(loop.run_until([&] {
    return std::all_of(recorders.begin(), recorders.end(),
                       [](auto& r) { return r.events.size() >= 2; });
  }));
  for (int i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE(i);
    for (const auto& event : recorders[i].events) {
      EXPECT_EQ(event.args, json::array({i})) << event.name;
      EXPECT_EQ(event.thread, std::this_thread::get_id()) << event.name;
    }
    // Every client is told to close before any server is waited for, so the closes overlap just as
    // the openings did.
    clients[i]->close();
  }
  for (int i = 0; i < CLIENTS; ++i) {
    const auto left = loop.run_until_line(*servers[i], "disconnected ");
    ASSERT_TRUE(left) << i;
    EXPECT_EQ(*left, "disconnected client namespace disconnect");
  }
  // A loss reaches the disconnect handler on the same thread.
  ASSERT_EQ(error_text(connect_and_wait(loop, *clients[0])), "");
  servers[0]->command("kick");
  ASSERT_TRUE(loop.run_until([&] { return !recorders[0].disconnects.empty(); }));
  // Exactly one entry is expected: the earlier close() was asked for and so added none, and the
  // kick adds one.
  EXPECT_EQ(recorders[0].threads, std::vector{std::this_thread::get_id()});
}

// --- behaviour on an open connection ----------------------------------------

TEST(SocketIOClientTest, EmitsArriveInCallOrder) {
  SocketIOTestServer server;
  Loop loop;
  SocketIOClient client(loop.executor(), plain_options(server.port()));
  Recorder recorder(client, {"echo"});
  ASSERT_EQ(error_text(connect_and_wait(loop, client)), "");

  // Queued faster than they are written, so most wait behind an earlier one.
  constexpr int COUNT = 100;
  for (int i = 0; i < COUNT; ++i)
    client.emit("echo", json::array({i}));

  ASSERT_TRUE(loop.run_until([&] { return recorder.events.size() >= COUNT; }));
  // The whole order is checked by position: the echo at index i must carry i, so a swapped, lost
  // or doubled message fails at the first wrong index.
  for (int i = 0; i < COUNT; ++i)
    EXPECT_EQ(recorder.events[i].args, json::array({i}));
}

TEST(SocketIOClientTest, FailingOrMissingHandlersDoNotEndTheConnection) {
  SocketIOTestServer server;
  Loop loop;
  std::vector<std::string> diagnostics;
  SocketIOClient client(loop.executor(), plain_options(server.port()),
                        [&](const std::string& line) { diagnostics.push_back(line); });
  Recorder recorder(client, {"after"});
  client.on("boom", [](const json&) { throw std::runtime_error("handler failed"); });
  ASSERT_EQ(error_text(connect_and_wait(loop, client)), "");

  // The three events are sent in this order, so once "after" has arrived the other two have been
  // dealt with, and their diagnostics can be checked without a further wait.
  server.command(R"(emit boom ["x"])");
  server.command(R"(emit nobody ["x"])");
  server.command(R"(emit after [1])");
  ASSERT_TRUE(loop.run_until([&] { return !recorder.events.empty(); }));
  EXPECT_EQ(recorder.events[0].name, "after");
  EXPECT_TRUE(client.connected());
  const auto said = [&](const std::string& line) {
    return std::find(diagnostics.begin(), diagnostics.end(), line) != diagnostics.end();
  };
  EXPECT_TRUE(said("handler for event 'boom' failed: handler failed"));
  EXPECT_TRUE(said("no handler for event 'nobody'"));
}

TEST(SocketIOClientTest, AnsweredPingsKeepTheConnectionAlive) {
  SocketIOTestServer server({"--ping-interval", "100", "--ping-timeout", "150"});
  Loop loop;
  SocketIOClient client(loop.executor(), plain_options(server.port()));
  Recorder recorder(client, {"echo"});
  ASSERT_EQ(error_text(connect_and_wait(loop, client)), "");

  // Eight ping intervals: an unanswered ping would end the session after 250 ms.
  loop.run_for(800ms);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(recorder.disconnects.empty());
  EXPECT_EQ(server.count("disconnected"), 0u);
  // An echo needs both directions, so it proves more than connected(), which reports only what the
  // client believes.
  client.emit("echo", json::array({"still here"}));
  EXPECT_TRUE(loop.run_until([&] { return recorder.events.size() == 1; }));
}

TEST(SocketIOClientTest, MissingPingsMarkTheConnectionDead) {
  SocketIOTestServer server({"--ping-interval", "100", "--ping-timeout", "150"});
  Loop loop;
  SocketIOClient client(loop.executor(), plain_options(server.port()));
  Recorder recorder(client, {});
  ASSERT_EQ(error_text(connect_and_wait(loop, client)), "");

  server.command("mute");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop.run_until([&] { return !recorder.disconnects.empty(); }, 5s))
      << "no disconnect after the server stopped pinging";
  // The whole list is compared, so a second report of the same loss would fail as well.
  EXPECT_EQ(recorder.disconnects, std::vector<std::string>{"ping timeout"});
  // Detected after pingInterval + pingTimeout, not at some much later time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(client.connected());
  EXPECT_THROW(client.emit("echo"), SocketIOError);
}

TEST(SocketIOClientTest, ServerSideEndsReachTheDisconnectHandlerAndAllowANewSession) {
  struct Case {
    const char* command;
    const char* reason_prefix;
  };
  // With "kick" the server ends the session by protocol, with "drop" the connection goes away
  // beneath it. Only the start of the second reason is fixed, so the rest of its text may vary.
  for (const Case& c : {Case{"kick", "io server disconnect"}, Case{"drop", "transport "}}) {
    SCOPED_TRACE(c.command);
    SocketIOTestServer server;
    Loop loop;
    SocketIOClient client(loop.executor(), plain_options(server.port()));
    Recorder recorder(client, {"echo"});
    ASSERT_EQ(error_text(connect_and_wait(loop, client)), "");
    ASSERT_TRUE(server.wait_for("connected "));

    server.command(c.command);
    ASSERT_TRUE(loop.run_until([&] { return !recorder.disconnects.empty(); }));
    EXPECT_TRUE(recorder.disconnects[0].starts_with(c.reason_prefix)) << recorder.disconnects[0];
    EXPECT_FALSE(client.connected());

    // The next connect opens a fresh session that works.
    ASSERT_EQ(error_text(connect_and_wait(loop, client)), "");
    ASSERT_TRUE(server.wait_for("connected "));
    // The handler was registered once, before the first session, so this echo also shows that
    // handlers outlive a lost connection.
    client.emit("echo", json::array({1}));
    EXPECT_TRUE(loop.run_until([&] { return recorder.events.size() == 1; }));
    EXPECT_EQ(recorder.disconnects.size(), 1u);
  }
}

// --- opening ----------------------------------------------------------------

TEST(SocketIOClientTest, ConcurrentConnectsShareOneOpening) {
  SocketIOTestServer server;
  Loop loop;
  SocketIOClient client(loop.executor(), plain_options(server.port()));
  // Sized up front, because each callback keeps a reference to its element. The loop does not run
  // between the three calls, so the second and third find the first opening still under way.
  std::vector<std::optional<std::exception_ptr>> results(3);
  for (auto& result : results)
    client.connect([&result](std::exception_ptr error) { result = error; });
  ASSERT_TRUE(loop.run_until([&] {
    return std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); });
  }));
  for (auto& result : results)
    EXPECT_EQ(error_text(*result), "");
  ASSERT_TRUE(server.wait_for("connected "));
  EXPECT_EQ(server.count("connected "), 1u);
  // Connected already: completes next, without a new session, and not inside the call.
  bool completed = false;
  client.connect([&](std::exception_ptr error) { completed = !error; });
  // Completing inside connect() would run the callback before the caller has finished its own
  // step, so even an immediate success has to wait for the loop.
  EXPECT_FALSE(completed);
  EXPECT_TRUE(loop.run_until([&] { return completed; }));
  EXPECT_EQ(server.count("connected "), 1u);
}

TEST(SocketIOClientTest, AsyncConnectResumesOnTheCallersExecutor) {
  SocketIOTestServer server;
  Loop loop;
  SocketIOClient client(loop.executor(), plain_options(server.port()));
  SocketIOClient unreachable(loop.executor(), plain_options(1));  // nothing listens on port 1

  // The awaiting coroutine runs on another io_context than the clients.
  boost::asio::io_context caller;
  bool opened = false;
  bool resumed_on_caller = false;
  std::string failure;
  bool finished = false;
  boost::asio::co_spawn(
      caller,
      [&]() -> boost::asio::awaitable<void> {
        co_await client.async_connect(boost::asio::use_awaitable);
        opened = client.connected();
        resumed_on_caller = caller.get_executor().running_in_this_thread();
        // Only SocketIOError is caught. Any other exception leaves the coroutine and is dropped by
        // detached, so finished stays false and the wait below fails at its limit.
        try {
          co_await unreachable.async_connect(boost::asio::use_awaitable);
        } catch (const SocketIOError& error) {
          failure = error.what();
        }
        finished = true;
      },
      boost::asio::detached);
  ASSERT_TRUE(loop.run_until([&] {
    // Two contexts share this thread: run_until drives the clients' loop, and the condition drives
    // the caller's. poll() leaves a context stopped when it runs out of work, and a stopped one
    // runs nothing more until restart().
    caller.poll();
    caller.restart();
    return finished;
  }));
  EXPECT_TRUE(opened);
  EXPECT_TRUE(resumed_on_caller);
  EXPECT_NE(failure, "");
}

// A TCP port that accepts connections (through the kernel backlog) but never answers.
class SilentPort {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The constructor binds and
  // listens, but accept is not called and io_ is not run, so a client connects and then waits for
  // an answer.
  SilentPort() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// The error must not be null, since rethrowing a null pointer is undefined; callers assert that
// first. No value means that the exception was not a SocketIOError and so carries no reason.
std::optional<TransportFailure> reason_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SocketIOError& failure) {
    return failure.reason();
  } catch (...) {
    return std::nullopt;
  }
}

// Every way an opening can fail, against real peers, with its cause in the
// text and the reason it carries: only a service that cannot be reached may
// be taken for an outage.
TEST(SocketIOClientTest, OpeningFailuresCarryTheirCauseAndReason) {
  using Behaviour = MisbehavingPeer::Behaviour;
  using enum TransportFailure;
  const testing::ConnectionFailurePeers failing;
  // The 2,000,000 bytes are only announced, not part of the reply, so the client can refuse on the
  // length in the header alone.
  MisbehavingPeer too_large(Behaviour::reply, "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n");
  // A valid open packet, type 0, whose list of upgrades is empty. The HTTP exchange succeeds, and
  // the opening fails only because WebSocket is not on offer.
  const std::string no_upgrade = R"(0{"sid":"abc","upgrades":[],"pingInterval":25000})";
  MisbehavingPeer polling_only(
      Behaviour::reply, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(no_upgrade.size()) +
                            "\r\n\r\n" + no_upgrade);
  testing::ZolmarSim handshake_refused;
  handshake_refused.refuse_handshake("not now");
  testing::ZolmarSim namespace_refused;
  namespace_refused.refuse_namespace("not allowed here");
  const auto& cert = TestCertificate::get();
  SocketIOTestServer tls_server({"--tls", cert.key, cert.cert});

  // The short limit keeps the rows that have to wait it out quick, and its value shows up in the
  // message they expect.
  const auto timing_out = [](int port) {
    auto options = plain_options(port);
    options.connect_timeout = 300ms;
    return options;
  };
  const auto over_tls = [](const char* host, int port, bool trusted) {
    auto options = plain_options(port);
    options.url = "https://" + std::string(host) + ":" + std::to_string(port);
    options.tls_context = tls_context(trusted);
    return options;
  };
  auto not_found = plain_options(80);
  // The .invalid domain is reserved and does not resolve. The URL gives no port, so the 80 in the
  // expected message is the default for http.
  not_found.url = "http://no-such-host.invalid";
  const int refused = zolmar::testing::unused_tcp_port();

  // Exhausted rows run out of descriptors for the call, after the same call
  // once with descriptors to spare, which must find the service unreachable.
  enum class Exhaust { no, yes };
  struct Case {
    const char* name;
    SocketIOClientOptions options;
    Exhaust exhaust;
    const char* expected;
    TransportFailure reason;
  };
  const std::vector<Case> cases = {
      {"connection refused", plain_options(refused), Exhaust::no,
       "Connection refused (127.0.0.1:", unreachable},
      {"name not found", not_found, Exhaust::no, "(no-such-host.invalid:80)", unreachable},
      {"connect time-out", timing_out(failing.backlog_full.port()), Exhaust::no,
       "timed out after 300 ms", unreachable},
      {"no answer", timing_out(failing.silent.port()), Exhaust::no, "timed out after 300 ms",
       unreachable},
      {"reset before the answer", plain_options(failing.resetting.port()), Exhaust::no, "handshake",
       unreachable},
      {"closed before the answer", plain_options(failing.closing.port()), Exhaust::no, "handshake",
       unreachable},
      {"TLS handshake reset", over_tls("127.0.0.1", failing.resetting.port(), true), Exhaust::no,
       "TLS handshake", unreachable},
      {"TLS handshake closed", over_tls("127.0.0.1", failing.closing.port(), true), Exhaust::no,
       "TLS handshake", unreachable},
      {"untrusted certificate", over_tls("localhost", tls_server.port(), false), Exhaust::no,
       "certificate verify failed", tls_identity},
      {"host name mismatch", over_tls("127.0.0.1", tls_server.port(), true), Exhaust::no,
       "certificate verify failed", tls_identity},
      // The TLS server drops the connection without a word: to the client
      // that is a service closing before the answer.
      {"plain HTTP to a TLS port", plain_options(tls_server.port()), Exhaust::no, "handshake",
       unreachable},
      {"handshake answer too large", plain_options(too_large.port()), Exhaust::no, "handshake",
       answer_too_large},
      {"handshake refused with an HTTP status", plain_options(handshake_refused.port()),
       Exhaust::no, "HTTP 403", protocol},
      {"no WebSocket upgrade offered", plain_options(polling_only.port()), Exhaust::no,
       "no WebSocket upgrade", protocol},
      {"namespace refused", plain_options(namespace_refused.port()), Exhaust::no,
       "refused: not allowed here", protocol},
      {"descriptors exhausted", plain_options(refused), Exhaust::yes, "Too many open files",
       local_resource},
      {"descriptors exhausted, name to look up", not_found, Exhaust::yes, "Too many open files",
       local_resource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    SocketIOClient client(loop.executor(), c.options);
    if (c.exhaust == Exhaust::yes) {
      // The same client and target are used for both attempts, so the change from unreachable to
      // local_resource can come only from the missing descriptors.
      const auto spare = connect_and_wait(loop, client);
      ASSERT_TRUE(spare);
      EXPECT_EQ(reason_of(spare), unreachable) << error_text(spare);
    }
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr error;
    {
      // The optional starts the shortage only for the rows that ask for it, and the block ends it
      // before the checks, which may need descriptors of their own to report a failure.
      std::optional<testing::DescriptorExhaustion> exhausted;
      if (c.exhaust == Exhaust::yes) {
        exhausted.emplace();
        ASSERT_EQ(exhausted->error(), EMFILE);
      }
      error = connect_and_wait(loop, client);
    }
    ASSERT_TRUE(error);
    EXPECT_NE(error_text(error).find(c.expected), std::string::npos) << error_text(error);
    const auto reason = reason_of(error);
    ASSERT_TRUE(reason) << "not a SocketIOError: " << error_text(error);
    // Compared as text so that a mismatch prints the names of the reasons.
    EXPECT_EQ(to_string(*reason), to_string(c.reason)) << error_text(error);
    // Below the 10 s of plain_options, so a row whose peer fails at once cannot pass by running
    // into the connect time-out. The clock starts after the attempt with descriptors to spare,
    // which is not counted.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_FALSE(client.connected());
    EXPECT_THROW(client.emit("echo"), SocketIOError);
  }
}

// A close or the client's end stops whatever the client was doing, at any
// step of an opening or on an open connection: waiters learn of it, no
// handler of a destroyed client runs, and nothing is left on the loop (no
// socket, no timer) once the close has gone out.
TEST(SocketIOClientTest, CloseOrDestructionLeavesNothingRunning) {
  using Behaviour = MisbehavingPeer::Behaviour;
  MisbehavingPeer backlog_full(Behaviour::full_backlog);
  SilentPort silent;
  SocketIOTestServer server;
  enum class End { close, destroy };
  struct Case {
    const char* name;
    int port;
    End end;
    bool opens;
  };
  const Case cases[] = {
      {"close in the TCP step", backlog_full.port(), End::close, false},
      {"close awaiting the handshake", silent.port(), End::close, false},
      {"destruction in the TCP step", backlog_full.port(), End::destroy, false},
      {"destruction awaiting the handshake", silent.port(), End::destroy, false},
      {"destruction while open", server.port(), End::destroy, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto options = plain_options(c.port);
    // Far longer than the waits below, so a result within 5 s comes from the close or the
    // destruction and not from the time-out. A timer left behind would also keep the loop busy
    // past the runs_dry limit.
    options.connect_timeout = 60s;
    bool ended = false;
    int lines_after_end = 0;
    // Lines are counted only once ended is set, which happens after close() or the destructor has
    // returned; what is printed during the call itself is allowed.
    auto client = std::make_unique<SocketIOClient>(
        loop.executor(), options, [&](const std::string&) { lines_after_end += ended ? 1 : 0; });
    Recorder recorder(*client, {});
    std::optional<std::exception_ptr> result;
    client->connect([&](std::exception_ptr error) { result = error; });
    if (c.opens) {
      ASSERT_TRUE(loop.run_until([&] { return result.has_value(); }));
      ASSERT_EQ(error_text(*result), "");
    } else {
      // Gives the opening time to get to the step named by the case. No result may have come yet,
      // or the case would test a finished opening.
      loop.run_for(100ms);
      ASSERT_FALSE(result.has_value());
    }

    if (c.end == End::close) {
      client->close();
    } else {
      client.reset();
    }
    ended = true;
    // For an opening that was cut short, the callback passed to connect() must still be called,
    // even when the client itself is already gone; otherwise a waiter would hang.
    ASSERT_TRUE(loop.run_until([&] { return result.has_value(); }, 5s));
    if (!c.opens) {
      EXPECT_NE(error_text(*result).find("closed while it was being opened"), std::string::npos)
          << error_text(*result);
    } else {
      // Destroying an open client has to say goodbye as close() does: the server must see a
      // namespace disconnect, not a lost transport.
      const auto left = loop.run_until_line(server, "disconnected ");
      ASSERT_TRUE(left);
      EXPECT_EQ(*left, "disconnected client namespace disconnect");
    }
    EXPECT_TRUE(loop.runs_dry(5s)) << "work left on the loop";
    EXPECT_TRUE(recorder.disconnects.empty());
    // Checked for destruction only, because after close() the client still exists and may report
    // "connection closed" while the loop runs.
    if (c.end == End::destroy) {
      EXPECT_EQ(lines_after_end, 0);
    }
  }
}

TEST(SocketIOClientTest, BadSettingsAreRefusedAtConstruction) {
  Loop loop;
  // In turn: no scheme, an unknown scheme, no host, port 0, a port above 65535, a port that is not
  // a number, a path, a user name, and an IPv6 bracket left open. The constructor must throw, so
  // the loop is not run.
  for (const char* url :
       {"127.0.0.1:80", "ftp://host", "http://", "http://host:0", "http://host:70000",
        "http://host:8x", "http://host/namespace", "http://user@host", "http://[::1"}) {
    SocketIOClientOptions options;
    options.url = url;
    EXPECT_THROW(SocketIOClient(loop.executor(), options), SocketIOError) << url;
  }
  // An https URL without a tls_context is refused as well, at construction and not at the first
  // connect().
  SocketIOClientOptions no_tls;
  no_tls.url = "https://localhost";
  EXPECT_THROW(SocketIOClient(loop.executor(), no_tls), SocketIOError);
}

// Through the outbound HTTP proxy: a CONNECT tunnel, then TLS with the service
// end to end, its certificate still checked for the service's name. A proxy
// that refuses the port fails the opening as a protocol error, never as an
// unreachable service.
TEST(SocketIOClientTest, OpensThroughTheOutboundProxy) {
  const auto& cert = TestCertificate::get();
  SocketIOTestServer server({"--tls", cert.key, cert.cert});
  // The list names the ports a proxy lets through: the first proxy is given the server's port, the
  // second an empty list, so it refuses the tunnel.
  testing::TinyProxy proxy({server.port()});
  testing::TinyProxy refusing({});
  Loop loop;
  auto options = plain_options(server.port());
  // The URL keeps naming the service while the proxy has its own address in options.proxy. The
  // certificate is valid for localhost only, so the opening succeeds only if the check uses the
  // host in the URL.
  options.url = "https://localhost:" + std::to_string(server.port());
  options.tls_context = tls_context(true);
  options.proxy = net::OutboundProxy{"127.0.0.1", static_cast<std::uint16_t>(proxy.port())};
  {
    SocketIOClient client(loop.executor(), options);
    Recorder recorder(client, {"echo"});
    ASSERT_EQ(error_text(connect_and_wait(loop, client)), "");
    client.emit("echo", json::array({"through the proxy"}));
    ASSERT_TRUE(loop.run_until([&] { return !recorder.events.empty(); }));
    EXPECT_EQ(recorder.events[0].args, json::array({"through the proxy"}));
    client.close();
  }
  // Only the proxy's port changes. Server, URL and certificate are those that have just worked, so
  // the failure can come only from the refusing proxy.
  options.proxy->port = static_cast<std::uint16_t>(refusing.port());
  SocketIOClient client(loop.executor(), options);
  const auto error = connect_and_wait(loop, client);
  ASSERT_TRUE(error);
  EXPECT_EQ(reason_of(error), TransportFailure::protocol) << error_text(error);
}

}  // namespace
}  // namespace zolmar::platform::socketio
