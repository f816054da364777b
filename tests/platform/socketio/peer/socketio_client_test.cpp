#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/socketio/peer/socketio_test_server.hpp"
#include "platform/socketio/socketio_client.hpp"
#include "platform/socketio/socketio_error.hpp"
#include "support/descriptor_exhaustion.hpp"
#include "support/misbehaving_peer.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::platform::socketio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::SocketIOTestServer;
using testing::MisbehavingPeer;

constexpr const char* PATH = "/ws/socket.io";

// What the client's callbacks saw, with the thread each ran on.
class Recorder {
 public:
  struct Event {
    std::string name;
    json args;
    std::thread::id thread;
  };

  void listen(SocketIOClient& client, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      client.on(name, [this, name](const json& args) { add_event(name, args); });
    }
    client.on_disconnect([this](const std::string& reason) {
      std::lock_guard lock(mutex_);
      disconnects_.push_back(reason);
      changed_.notify_all();
    });
  }

  void add_event(const std::string& name, const json& args) {
    std::lock_guard lock(mutex_);
    events_.push_back({name, args, std::this_thread::get_id()});
    changed_.notify_all();
  }

  // Waits until `n` events have arrived; returns all of them.
  std::vector<Event> wait_events(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    return events_;
  }

  std::optional<std::string> wait_disconnect(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !disconnects_.empty(); })) {
      return std::nullopt;
    }
    return disconnects_.front();
  }

  std::size_t disconnect_count() {
    std::lock_guard lock(mutex_);
    return disconnects_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> disconnects_;
};

// Runs connect() and waits for its completion; null means connected.
std::exception_ptr connect_and_wait(SocketIOClient& client, std::chrono::milliseconds limit = 15s) {
  auto promise = std::make_shared<std::promise<std::exception_ptr>>();
  auto result = promise->get_future();
  client.connect([promise](std::exception_ptr error) { promise->set_value(error); });
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "connect did not complete";
    return std::make_exception_ptr(std::runtime_error("connect did not complete"));
  }
  return result.get();
}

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
  options.connect_timeout = 10s;
  return options;
}

// A self-signed certificate for "localhost" only, made once per test run.
struct TestCertificate {
  std::filesystem::path dir;
  std::string key, cert;

  static const TestCertificate& get() {
    static const TestCertificate instance = [] {
      TestCertificate c;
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
  std::vector<std::string> diagnostics;
  std::mutex diagnostics_mutex;
  SocketIOClient client(options(server.port()), [&](const std::string& line) {
    std::lock_guard lock(diagnostics_mutex);
    diagnostics.push_back(line);
  });
  Recorder recorder;
  recorder.listen(client, {"echo", "transactionConfirmed"});

  ASSERT_EQ(error_text(connect_and_wait(client)), "");
  EXPECT_TRUE(client.connected());
  // The namespace is joined only after the upgrade, so the server already sees WebSocket.
  const auto joined = server.wait_for("connected ");
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->ends_with(" websocket")) << *joined;

  // Server to client: JSON arguments by position, extra trailing ones kept.
  server.command(
      R"(emit transactionConfirmed ["transactionConfirmation.42",{"id":42,"ok":true},"Q9vb"])");
  // Client to server from another thread, echoed back.
  std::thread([&] { client.emit("echo", json::array({json{{"a", {1, 2}}}, "x"})); }).join();

  auto events = recorder.wait_events(2);
  ASSERT_EQ(events.size(), 2u);
  std::sort(events.begin(), events.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(events[0].name, "echo");
  EXPECT_EQ(events[0].args, json::array({json{{"a", {1, 2}}}, "x"}));
  EXPECT_EQ(events[1].args,
            json::array({"transactionConfirmation.42", json{{"id", 42}, {"ok", true}}, "Q9vb"}));
  for (const auto& event : events)
    EXPECT_NE(event.thread, std::this_thread::get_id());
  ASSERT_TRUE(server.wait_for(R"(event echo [{"a":[1,2]},"x"] websocket)"));

  // Clean close: the server sees a Socket.IO disconnect, not a transport loss.
  client.close();
  const auto left = server.wait_for("disconnected ");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "disconnected client namespace disconnect");
  EXPECT_FALSE(client.connected());
  EXPECT_THROW(client.emit("echo"), SocketIOError);
  EXPECT_EQ(recorder.disconnect_count(), 0u) << "a close asked for is not reported as a loss";

  std::lock_guard lock(diagnostics_mutex);
  EXPECT_FALSE(diagnostics.empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketIOSessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// --- behaviour on an open connection ----------------------------------------

TEST(SocketIOClientTest, EmitsFromManyThreadsArriveInOrderPerThread) {
  SocketIOTestServer server;
  SocketIOClient client(plain_options(server.port()));
  Recorder recorder;
  recorder.listen(client, {"echo"});
  ASSERT_EQ(error_text(connect_and_wait(client)), "");

  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i)
        client.emit("echo", json::array({t, i}));
    });
  }
  for (auto& thread : threads)
    thread.join();

  const auto events = recorder.wait_events(THREADS * PER_THREAD);
  ASSERT_EQ(events.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  std::vector<int> next(THREADS, 0);
  for (const auto& event : events) {
    const int t = event.args.at(0);
    EXPECT_EQ(event.args.at(1).get<int>(), next[t]++) << "thread " << t;
  }
}

TEST(SocketIOClientTest, FailingOrMissingHandlersDoNotEndTheConnection) {
  SocketIOTestServer server;
  SocketIOClient client(plain_options(server.port()));
  Recorder recorder;
  recorder.listen(client, {"after"});
  client.on("boom", [](const json&) { throw std::runtime_error("handler failed"); });
  ASSERT_EQ(error_text(connect_and_wait(client)), "");

  server.command(R"(emit boom ["x"])");
  server.command(R"(emit nobody ["x"])");
  server.command(R"(emit after [1])");
  const auto events = recorder.wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "after");
  EXPECT_TRUE(client.connected());
}

TEST(SocketIOClientTest, AnsweredPingsKeepTheConnectionAlive) {
  SocketIOTestServer server({"--ping-interval", "100", "--ping-timeout", "150"});
  SocketIOClient client(plain_options(server.port()));
  Recorder recorder;
  recorder.listen(client, {"echo"});
  ASSERT_EQ(error_text(connect_and_wait(client)), "");

  // Eight ping intervals: an unanswered ping would end the session after 250 ms.
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(recorder.disconnect_count(), 0u);
  EXPECT_EQ(server.count("disconnected"), 0u);
  client.emit("echo", json::array({"still here"}));
  EXPECT_EQ(recorder.wait_events(1).size(), 1u);
}

TEST(SocketIOClientTest, MissingPingsMarkTheConnectionDead) {
  SocketIOTestServer server({"--ping-interval", "100", "--ping-timeout", "150"});
  SocketIOClient client(plain_options(server.port()));
  Recorder recorder;
  recorder.listen(client, {});
  ASSERT_EQ(error_text(connect_and_wait(client)), "");

  server.command("mute");
  const auto started = std::chrono::steady_clock::now();
  const auto reason = recorder.wait_disconnect();
  ASSERT_TRUE(reason) << "no disconnect after the server stopped pinging";
  EXPECT_EQ(*reason, "ping timeout");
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
  for (const Case& c : {Case{"kick", "io server disconnect"}, Case{"drop", "transport "}}) {
    SCOPED_TRACE(c.command);
    SocketIOTestServer server;
    SocketIOClient client(plain_options(server.port()));
    Recorder recorder;
    recorder.listen(client, {"echo"});
    ASSERT_EQ(error_text(connect_and_wait(client)), "");
    ASSERT_TRUE(server.wait_for("connected "));

    server.command(c.command);
    const auto reason = recorder.wait_disconnect();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with(c.reason_prefix)) << *reason;
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(recorder.disconnect_count(), 1u);

    // The next connect opens a fresh session that works.
    ASSERT_EQ(error_text(connect_and_wait(client)), "");
    ASSERT_TRUE(server.wait_for("connected "));
    client.emit("echo", json::array({1}));
    EXPECT_EQ(recorder.wait_events(1).size(), 1u);
  }
}

// --- opening ----------------------------------------------------------------

TEST(SocketIOClientTest, ConcurrentConnectsShareOneOpening) {
  SocketIOTestServer server;
  SocketIOClient client(plain_options(server.port()));
  std::vector<std::future<std::exception_ptr>> results;
  std::vector<std::shared_ptr<std::promise<std::exception_ptr>>> promises;
  for (int i = 0; i < 3; ++i) {
    promises.push_back(std::make_shared<std::promise<std::exception_ptr>>());
    results.push_back(promises.back()->get_future());
    client.connect([p = promises.back()](std::exception_ptr error) { p->set_value(error); });
  }
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(error_text(result.get()), "");
  }
  ASSERT_TRUE(server.wait_for("connected "));
  EXPECT_EQ(server.count("connected "), 1u);
  // Connected already: completes at once without a new session.
  EXPECT_EQ(error_text(connect_and_wait(client)), "");
  EXPECT_EQ(server.count("connected "), 1u);
}

TEST(SocketIOClientTest, AsyncConnectResumesOnTheCallersExecutor) {
  SocketIOTestServer server;
  SocketIOClient client(plain_options(server.port()));
  SocketIOClient unreachable([] {
    auto options = plain_options(1);  // nothing listens on port 1
    return options;
  }());

  boost::asio::io_context loop;
  std::thread::id resumed_on;
  std::string failure;
  bool opened = false;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        co_await client.async_connect(boost::asio::use_awaitable);
        opened = client.connected();
        resumed_on = std::this_thread::get_id();
        try {
          co_await unreachable.async_connect(boost::asio::use_awaitable);
        } catch (const SocketIOError& error) {
          failure = error.what();
        }
      },
      boost::asio::detached);
  loop.run_for(20s);
  EXPECT_TRUE(opened);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_NE(failure, "");
}

// A TCP port that accepts connections (through the kernel backlog) but never answers.
class SilentPort {
 public:
  SilentPort() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// A port on 127.0.0.1 that nobody listens on.
int unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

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
  MisbehavingPeer backlog_full(Behaviour::full_backlog);
  MisbehavingPeer silent(Behaviour::silent);
  MisbehavingPeer resetting(Behaviour::reset);
  MisbehavingPeer closing(Behaviour::close);
  MisbehavingPeer too_large(Behaviour::reply, "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n");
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
  not_found.url = "http://no-such-host.invalid";
  const int refused = unused_port();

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
      {"connection refused", plain_options(refused), Exhaust::no, "connecting to", unreachable},
      {"name not found", not_found, Exhaust::no, "resolving no-such-host.invalid", unreachable},
      {"connect time-out", timing_out(backlog_full.port()), Exhaust::no, "timed out after 300 ms",
       unreachable},
      {"no answer", timing_out(silent.port()), Exhaust::no, "timed out after 300 ms", unreachable},
      {"reset before the answer", plain_options(resetting.port()), Exhaust::no, "handshake",
       unreachable},
      {"closed before the answer", plain_options(closing.port()), Exhaust::no, "handshake",
       unreachable},
      {"TLS handshake reset", over_tls("127.0.0.1", resetting.port(), true), Exhaust::no,
       "TLS handshake", unreachable},
      {"TLS handshake closed", over_tls("127.0.0.1", closing.port(), true), Exhaust::no,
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
      {"descriptors exhausted, name to look up", not_found, Exhaust::yes, "resolving",
       local_resource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketIOClient client(c.options);
    if (c.exhaust == Exhaust::yes) {
      const auto spare = connect_and_wait(client);
      ASSERT_TRUE(spare);
      EXPECT_EQ(reason_of(spare), unreachable) << error_text(spare);
    }
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr error;
    {
      std::optional<testing::DescriptorExhaustion> exhausted;
      if (c.exhaust == Exhaust::yes) {
        exhausted.emplace();
        ASSERT_EQ(exhausted->error(), EMFILE);
      }
      error = connect_and_wait(client);
    }
    ASSERT_TRUE(error);
    EXPECT_NE(error_text(error).find(c.expected), std::string::npos) << error_text(error);
    const auto reason = reason_of(error);
    ASSERT_TRUE(reason) << "not a SocketIOError: " << error_text(error);
    EXPECT_EQ(to_string(*reason), to_string(c.reason)) << error_text(error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_FALSE(client.connected());
    EXPECT_THROW(client.emit("echo"), SocketIOError);
  }
}

TEST(SocketIOClientTest, CloseAbortsAnOpeningUnderWay) {
  SilentPort silent;
  auto options = plain_options(silent.port());
  options.connect_timeout = 60s;
  SocketIOClient client(options);
  auto promise = std::make_shared<std::promise<std::exception_ptr>>();
  auto result = promise->get_future();
  client.connect([promise](std::exception_ptr error) { promise->set_value(error); });
  std::this_thread::sleep_for(100ms);
  client.close();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_NE(error_text(result.get()).find("closed while it was being opened"), std::string::npos);
}

TEST(SocketIOClientTest, BadSettingsAreRefusedAtConstruction) {
  for (const char* url :
       {"127.0.0.1:80", "ftp://host", "http://", "http://host:0", "http://host:70000",
        "http://host:8x", "http://host/namespace", "http://user@host", "http://[::1"}) {
    SocketIOClientOptions options;
    options.url = url;
    EXPECT_THROW(SocketIOClient{options}, SocketIOError) << url;
  }
  SocketIOClientOptions no_tls;
  no_tls.url = "https://localhost";
  EXPECT_THROW(SocketIOClient{no_tls}, SocketIOError);
}

}  // namespace
}  // namespace zolmar::platform::socketio
