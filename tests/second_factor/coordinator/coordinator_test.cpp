// The second-factor coordinator against the simulated service: its REST API
// and its Socket.IO events, with hand-driven timers and clock.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "platform/manual_timer_factory.hpp"
#include "radius/radius_test_support.hpp"
#include "radius/radius_transporter.hpp"
#include "second_factor/zolmar_authenticator.hpp"
#include "second_factor/zolmar_client.hpp"
#include "support/await_condition.hpp"
#include "support/descriptor_exhaustion.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/misbehaving_peer.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* RADIUS_SECRET = "secret";
constexpr int ACCEPT = 2;
constexpr int REJECT = 3;
constexpr const char* TERMINATED = "Connection with Zolmar was terminated. Try again later.";

// Waits (up to 15 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  return await_condition(done, std::chrono::seconds(15), {{}, -1, std::chrono::milliseconds(5)});
}

// A request and the replies sent to it.
struct Exchange {
  std::shared_ptr<RecordingTransport> replies = std::make_shared<RecordingTransport>();
  std::shared_ptr<RadiusTransporter> transporter;

  // From RADIUS client `client`, naming the end user's address in
  // Calling-Station-Id when `end_user` is not empty.
  explicit Exchange(const std::string& username, const std::string& client = "10.0.0.5",
                    const std::string& end_user = "") {
    auto packet = access_request(RADIUS_SECRET, username, "pw");
    if (!end_user.empty())
      packet.add("Calling-Station-Id", end_user);
    transporter = std::make_shared<RadiusTransporter>(
        1, RadiusRequest(std::move(packet), {client, 1000}, "Calling-Station-Id"), replies, "");
  }
  std::vector<int> codes() const {
    std::vector<int> out;
    for (auto& sent : replies->sent())
      out.push_back(static_cast<unsigned char>(sent.datagram[0]));
    return out;
  }
  std::string reply_message(std::size_t i = 0) const {
    auto packet =
        platform::radius::decode(replies->sent().at(i).datagram, RADIUS_SECRET, test_dictionary());
    auto values = packet.values("Reply-Message");
    return values.empty() ? "" : values.front().text();
  }
};

AppendMode no_method() {
  return AppendMode("pw", ",", false);
}

struct Wiring {
  std::string api_url = "";     // empty: the simulated service
  std::string socket_url = "";  // empty: the simulated service
  // The CAs both clients trust; empty: the system's trust store.
  std::string ca_file = "";
  std::chrono::milliseconds socket_connect_timeout = std::chrono::seconds(5);
  FailMode fail_mode = FailMode::deny;
  std::chrono::seconds auth_timeout{30};
  std::chrono::seconds socket_lifetime{600};
  std::size_t max_service_calls = 1000;
};

// One coordinator wired to the simulated service, a loop thread and
// hand-driven timers and clock.
class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() : work_(io_.get_executor()), loop_thread_([this] { io_.run(); }) {
    log_.clear();
  }

  ~CoordinatorTest() override {
    if (coordinator_) {
      // The events connection lives on the loop, and so ends there.
      on_loop([&] {
        coordinator_->disconnect();
        coordinator_.reset();
      });
    }
    work_.reset();
    loop_thread_.join();
  }

  void make_coordinator(Wiring wiring = {}) {
    auto api_url = wiring.api_url.empty() ? sim_.base_url() : wiring.api_url;
    platform::http::AsyncHttpClientOptions http_options;
    http_options.test_ca_bundle = wiring.ca_file;
    auto http = std::make_shared<platform::http::AsyncHttpClient>(io_.get_executor(), http_options);
    auto client =
        std::make_shared<ZolmarClient>(std::move(http), api_url, sim_.options().secret, "token",
                                       std::vector<AuthMethod>{AuthMethod::push}, "Server 1");
    platform::socketio::SocketIOClientOptions socket;
    socket.url = wiring.socket_url.empty() ? sim_.base_url() : wiring.socket_url;
    socket.connect_timeout = wiring.socket_connect_timeout;
    if (socket.url.rfind("https://", 0) == 0) {
      auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
      if (wiring.ca_file.empty())
        tls->set_default_verify_paths();
      else
        tls->load_verify_file(wiring.ca_file);
      tls->set_verify_mode(boost::asio::ssl::verify_peer);
      socket.tls_context = std::move(tls);
    }
    ZolmarAuthenticator::Settings settings;
    settings.auth_timeout = wiring.auth_timeout;
    settings.socket_lifetime = wiring.socket_lifetime;
    settings.fail_mode = wiring.fail_mode;
    settings.server_name = "Server 1";
    coordinator_ = std::make_shared<ZolmarAuthenticator>(
        socket, client, ServiceCallSlots::make(wiring.max_service_calls), timers_,
        io_.get_executor(), settings, [this] {
          return ZolmarAuthenticator::Time{} +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(clock_.load());
        });
  }

  std::future<void> start_async(Exchange& exchange, AppendMode mode = no_method(),
                                UserEmail email = std::nullopt) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    boost::asio::co_spawn(io_, coordinator_->authenticate(email, exchange.transporter, mode),
                          [done](std::exception_ptr error) {
                            if (error)
                              done->set_exception(error);
                            else
                              done->set_value();
                          });
    return future;
  }
  // Runs authenticate on the loop thread and waits until it has returned.
  void start(Exchange& exchange, AppendMode mode = no_method(), UserEmail email = std::nullopt) {
    start_async(exchange, std::move(mode), std::move(email)).get();
  }

  // Opens the events connection as a login would, ahead of one.
  void open_events_connection() {
    std::promise<void> opened;
    boost::asio::co_spawn(io_, coordinator_->connect(), [&](std::exception_ptr error) {
      if (error)
        opened.set_exception(error);
      else
        opened.set_value();
    });
    opened.get_future().get();
  }

  void on_loop(std::function<void()> job) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      try {
        job();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }
  // The coordinator lives on the loop thread: the test reads it there too.
  template <class Read>
  auto on_loop_get(Read read) {
    decltype(read()) value{};
    on_loop([&] { value = read(); });
    return value;
  }
  void advance_timers(platform::Duration time) {
    on_loop([&] { timers_->advance(time); });
  }
  void advance_clock(platform::Duration time) { clock_ = clock_.load() + time; }

  std::vector<nlohmann::json> calls(const std::string& endpoint) const {
    std::vector<nlohmann::json> out;
    for (auto& call : sim_.requests())
      if (call["endpoint"] == endpoint)
        out.push_back(nlohmann::json::parse(call["body"].get<std::string>()));
    return out;
  }
  std::vector<std::string> channels(const std::string& event) const {
    std::vector<std::string> out;
    for (auto& item : sim_.events())
      if (item["event"] == event)
        out.push_back(item["channel"]);
    return out;
  }
  // Waits until the n-th init has been answered and its tid stored.
  std::string wait_for_tid(const std::string& username) {
    EXPECT_TRUE(eventually([&] {
      return on_loop_get([&] { return coordinator_->can_start_2fa_in(username); }) > 0s;
    }));
    // The service records the user of a method request through its tid.
    std::string tid;
    EXPECT_TRUE(eventually([&] {
      for (auto& call : sim_.requests())
        if (call["endpoint"] == "methodSSH" && call["username"] == username)
          tid = nlohmann::json::parse(call["body"].get<std::string>())["tid"];
      return !tid.empty();
    }));
    if (!tid.empty())
      return tid;
    ADD_FAILURE() << "no transaction for " << username;
    return {};
  }
  // Waits until the service has seen the subscription of `tid`.
  void wait_subscribed(const std::string& tid) {
    EXPECT_TRUE(eventually([&] {
      for (auto& channel : channels("subscribe"))
        if (channel == "transactionConfirmation." + tid)
          return true;
      return false;
    }));
  }

  LogCapture& log_ = LogCapture::instance();
  ZolmarSim sim_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread loop_thread_;
  std::shared_ptr<platform::ManualTimerFactory> timers_ =
      std::make_shared<platform::ManualTimerFactory>();
  std::atomic<platform::Duration> clock_{1'000'000s};
  std::shared_ptr<ZolmarAuthenticator> coordinator_;
};

TEST_F(CoordinatorTest, TransactionEventsEndThePendingAuthentication) {
  struct Case {
    const char* event;
    int code;
    const char* log_line;
    const char* reply_message;
  };
  const Case cases[] = {
      {"transactionConfirmed", ACCEPT, "(alice@example.test) has confirmed their identity", ""},
      {"transactionDenied", REJECT, "User alice denied 2FA", "Second factor denied."},
      {"transactionExpired", REJECT, "Transaction expired for user  alice",
       "Second factor timed out."},
  };
  make_coordinator();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    sim_.reset();
    log_.clear();
    advance_clock(10s);  // past the previous case's block
    Exchange request("alice");
    start(request);
    auto tid = wait_for_tid("alice");
    wait_subscribed(tid);
    sim_.emit(c.event, tid);
    ASSERT_TRUE(eventually([&] { return !request.codes().empty(); }));
    EXPECT_TRUE(eventually([&] { return !channels("unsubscribe").empty(); }));
    EXPECT_EQ(request.codes(), std::vector<int>{c.code});
    EXPECT_EQ(request.reply_message(), c.reply_message);
    EXPECT_EQ(channels("unsubscribe"), std::vector<std::string>{"transactionConfirmation." + tid});
    EXPECT_TRUE(log_.contains(c.log_line));
    EXPECT_EQ(on_loop_get([&] { return coordinator_->pending_count(); }), 0u);
  }
  // The confirmed flow exchanged the token for the credentials.
  auto credentials = calls("credentials");
  EXPECT_TRUE(credentials.empty());  // the last case was an expiry
}

TEST_F(CoordinatorTest, ConfirmedFlowAsksForTokenAndCredentials) {
  make_coordinator();
  Exchange request("bob");
  start(request, no_method(), std::string("bob@corp.test"));
  auto tid = wait_for_tid("bob");
  wait_subscribed(tid);
  sim_.emit("transactionConfirmed", tid);
  ASSERT_TRUE(eventually([&] { return !request.codes().empty(); }));
  EXPECT_EQ(request.codes(), std::vector<int>{ACCEPT});
  ASSERT_EQ(calls("verifySSH").size(), 1u);
  EXPECT_EQ(calls("verifySSH")[0]["tid"], tid);
  EXPECT_EQ(calls("credentials").size(), 1u);
  EXPECT_TRUE(log_.contains("User: bob (bob@corp.test) has confirmed"));
}

// Checking a confirmation with the service takes its time in a coroutine; the
// events of other users are handled meanwhile (and the connection's heartbeat
// keeps being answered), instead of waiting behind it.
TEST_F(CoordinatorTest, SlowConfirmationCheckDoesNotHoldOtherUsersEvents) {
  make_coordinator();
  sim_.add_rule({{"endpoint", "verifySSH"}, {"delay_ms", 3000}});
  Exchange alice("alice");
  Exchange bob("bob");
  start(alice);
  start(bob);
  auto alice_tid = wait_for_tid("alice");
  auto bob_tid = wait_for_tid("bob");
  wait_subscribed(alice_tid);
  wait_subscribed(bob_tid);
  sim_.emit("transactionConfirmed", alice_tid);
  ASSERT_TRUE(eventually([&] { return !calls("verifySSH").empty(); }));
  sim_.emit("transactionDenied", bob_tid);
  ASSERT_TRUE(eventually([&] { return !bob.codes().empty(); }));
  EXPECT_TRUE(alice.codes().empty()) << "bob's denial waited for alice's check";
  EXPECT_EQ(bob.codes(), std::vector<int>{REJECT});
  ASSERT_TRUE(eventually([&] { return !alice.codes().empty(); }));
  EXPECT_EQ(alice.codes(), std::vector<int>{ACCEPT});
}

TEST_F(CoordinatorTest, EmptyTokenOrCredentialsOnConfirmationRejects) {
  struct Case {
    const char* name;
    nlohmann::json rule;
    const char* reason;
  };
  const Case cases[] = {
      {"empty token",
       {{"endpoint", "verifySSH"}, {"json", {{"status", "OK"}, {"result", {{"token", ""}}}}}},
       "empty access token"},
      {"empty credentials",
       {{"endpoint", "credentials"}, {"json", nlohmann::json::object()}},
       // The client itself refuses an answer without a status.
       "error was:"},
  };
  make_coordinator();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.reset();
    log_.clear();
    advance_clock(10s);
    sim_.add_rule(c.rule);
    Exchange request("carol");
    start(request);
    auto tid = wait_for_tid("carol");
    wait_subscribed(tid);
    sim_.emit("transactionConfirmed", tid);
    ASSERT_TRUE(eventually([&] { return !request.codes().empty(); }));
    EXPECT_EQ(request.codes(), std::vector<int>{REJECT});
    EXPECT_TRUE(log_.contains(std::string("Cannot handle transaction_confirmed for user: carol")));
    EXPECT_TRUE(log_.contains(c.reason));
    EXPECT_EQ(on_loop_get([&] { return coordinator_->pending_count(); }), 0u);
  }
}

// A RADIUS client that gave up on its request and sent a new one waits on
// the new one: every request joined from the client and end-user address
// of the first gets the outcome, the Access-Accept too. One from elsewhere
// is turned away at once, before the outcome is known.
TEST_F(CoordinatorTest, JoinedRequestsOfTheFirstsOriginShareItsOutcome) {
  struct Joined {
    const char* from;
    std::string client;
    std::string end_user;
    bool shares;
  };
  const std::vector<Joined> joined = {
      {"same client and end-user address", "10.0.0.5", "198.51.100.7", true},
      {"another client", "10.0.0.6", "198.51.100.7", false},
      {"another end-user address", "10.0.0.5", "198.51.100.8", false},
      {"no end-user address", "10.0.0.5", "", false},
  };
  struct Case {
    const char* event;
    int code;
    const char* reply_message;
  };
  make_coordinator();
  for (const auto& c : {Case{"transactionConfirmed", ACCEPT, ""},
                        Case{"transactionDenied", REJECT, "Second factor denied."}}) {
    SCOPED_TRACE(c.event);
    sim_.reset();
    log_.clear();
    advance_clock(10s);
    Exchange first("dave", "10.0.0.5", "198.51.100.7");
    start(first);
    auto tid = wait_for_tid("dave");
    wait_subscribed(tid);
    std::vector<std::unique_ptr<Exchange>> requests;
    for (const auto& j : joined) {
      SCOPED_TRACE(j.from);
      requests.push_back(std::make_unique<Exchange>("dave", j.client, j.end_user));
      start(*requests.back());
      if (j.shares) {
        EXPECT_TRUE(requests.back()->codes().empty());
      } else {
        ASSERT_EQ(requests.back()->codes(), std::vector<int>{REJECT});
        EXPECT_EQ(requests.back()->reply_message(), "Please wait a few seconds and try again.");
        EXPECT_TRUE(log_.contains("Request of user dave from client " + j.client));
      }
    }
    EXPECT_TRUE(log_.contains(
        "Request of user dave from client 10.0.0.6, end-user address 198.51.100.7 rejected: the "
        "user's second factor under way was started from client 10.0.0.5, end-user address "
        "198.51.100.7."));
    EXPECT_EQ(calls("init").size(), 1u);  // the others started nothing
    sim_.emit(c.event, tid);
    ASSERT_TRUE(eventually([&] { return !first.codes().empty(); }));
    EXPECT_TRUE(eventually([&] { return !channels("unsubscribe").empty(); }));
    EXPECT_EQ(first.codes(), std::vector<int>{c.code});
    EXPECT_EQ(first.reply_message(), c.reply_message);
    for (std::size_t i = 0; i < joined.size(); ++i) {
      SCOPED_TRACE(joined[i].from);
      if (joined[i].shares) {
        EXPECT_EQ(requests[i]->codes(), std::vector<int>{c.code});
      } else {
        EXPECT_EQ(requests[i]->codes(), std::vector<int>{REJECT});  // nothing more
      }
    }
  }
}

TEST_F(CoordinatorTest, TimeOutRejectsAndALateEventFindsNoOne) {
  make_coordinator(Wiring{.auth_timeout = 30s});
  Exchange first("erin"), second("erin");
  start(first);
  auto tid = wait_for_tid("erin");
  wait_subscribed(tid);
  start(second);
  advance_timers(29900ms);
  EXPECT_TRUE(first.codes().empty());
  advance_timers(200ms);
  EXPECT_EQ(first.codes(), std::vector<int>{REJECT});
  EXPECT_EQ(second.codes(), std::vector<int>{REJECT});
  EXPECT_EQ(second.reply_message(), "Second factor timed out.");
  EXPECT_TRUE(log_.contains("User erin did not manage to perform 2FA in time"));

  // The confirmation arriving afterwards answers nothing, only unsubscribes.
  sim_.emit("transactionConfirmed", tid);
  ASSERT_TRUE(eventually([&] { return !channels("unsubscribe").empty(); }));
  EXPECT_TRUE(log_.contains("Detected a user accepting 2FA after authentication timeout"));
  EXPECT_EQ(first.codes().size(), 1u);
  EXPECT_EQ(second.codes().size(), 1u);
  EXPECT_TRUE(calls("verifySSH").empty());
}

TEST_F(CoordinatorTest, AnsweredUserIsRefusedForThreeSeconds) {
  make_coordinator();
  Exchange first("frank");
  start(first);
  auto tid = wait_for_tid("frank");
  wait_subscribed(tid);
  sim_.emit("transactionDenied", tid);
  ASSERT_TRUE(eventually([&] { return !first.codes().empty(); }));

  advance_clock(2900ms);
  Exchange blocked("frank");
  start(blocked);
  EXPECT_EQ(blocked.codes(), std::vector<int>{REJECT});
  EXPECT_EQ(blocked.reply_message(), "Please wait a few seconds and try again.");
  EXPECT_TRUE(
      log_.contains("Response has been sent to user: frank. The user has to wait 3 seconds"));
  EXPECT_EQ(calls("init").size(), 1u);
  EXPECT_EQ(on_loop_get([&] { return coordinator_->pending_count(); }), 0u);

  advance_clock(100ms);
  Exchange again("frank");
  start(again);
  EXPECT_TRUE(eventually([&] { return calls("init").size() == 2; }));
  EXPECT_TRUE(again.codes().empty());
}

TEST_F(CoordinatorTest, AppendedMethods) {
  make_coordinator();
  struct Case {
    const char* typed;
    const char* event;  // nullptr: no event awaited
    int code;
    bool subscribes;
  };
  const Case cases[] = {
      {"123456", nullptr, ACCEPT, false},
      {"654321", nullptr, REJECT, false},
      {"push", "transactionConfirmed", ACCEPT, true},
      {"email", "transactionDenied", REJECT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    sim_.reset();
    advance_clock(10s);
    Exchange request("gina");
    start(request, AppendMode(std::string("pw,") + c.typed, ",", true));
    if (c.event) {
      auto tid = wait_for_tid("gina");
      wait_subscribed(tid);
      auto methods = calls("methodSSH");
      ASSERT_EQ(methods.size(), 1u);
      EXPECT_EQ(methods[0]["method"], c.typed);
      sim_.emit(c.event, tid);
    }
    ASSERT_TRUE(eventually([&] { return !request.codes().empty(); }));
    EXPECT_EQ(request.codes(), std::vector<int>{c.code});
    EXPECT_EQ(!channels("subscribe").empty(), c.subscribes);
    EXPECT_EQ(calls("confirmCode").size(), c.event ? 0u : 1u);
  }
}

// Every way the service can fail a login, with real peers, under both fail
// modes: only a service that cannot be reached takes the fail mode; a
// failure of our own, a service whose identity does not verify and one that
// answers against the protocol are refused under both. Two users start at
// once, so both wait for the same failing opening or call. The same table
// with the failure scripted, on the reasons alone, is in
// tests/second_factor/zolmar_authenticator_test.cpp.
//
// A REST answer that comes after the call's time-out is not a row: that
// time-out is fixed at 10 s; tests/faults has the row, end to end.
TEST_F(CoordinatorTest, OnlyAnUnreachableServiceTakesTheFailMode) {
  MisbehavingPeer backlog_full(MisbehavingPeer::Behaviour::full_backlog);
  ZolmarSimOptions tls_options;
  tls_options.https = true;
  ZolmarSim tls_sim(tls_options);  // certificate for 127.0.0.1 from the test CA
  ZolmarSimOptions other_host_options;
  other_host_options.https = true;
  other_host_options.tls_cert = ZolmarSim::sim_dir() + "/certs/other-host.pem";
  other_host_options.tls_key = ZolmarSim::sim_dir() + "/certs/other-host.key";
  ZolmarSim other_host_sim(other_host_options);
  const std::string refused = "http://127.0.0.1:" + std::to_string(unused_tcp_port());
  const std::string not_found = "http://zolmar-api.invalid";
  const std::string backlog = "http://127.0.0.1:" + std::to_string(backlog_full.port());
  // Trusted, but for other-host.invalid only.
  const std::string other_host_ca = other_host_options.tls_cert;

  // The connection that fails; an empty URL is the simulated service.
  enum class Via { events, api };
  struct Failing {
    Via via;
    std::string url;
    std::string ca_file = "";  // empty: the system's trust store
  };
  const auto events = [](std::string url, std::string ca_file = "") {
    return Failing{Via::events, std::move(url), std::move(ca_file)};
  };
  const auto api = [](std::string url, std::string ca_file = "") {
    return Failing{Via::api, std::move(url), std::move(ca_file)};
  };
  enum class Descriptors { spare, exhausted };  // while the login runs

  constexpr const char* UNREACHABLE = "Cannot connect with Zolmar API.";
  constexpr const char* IDENTITY = "Cannot verify the identity of the Zolmar API: ";
  constexpr const char* PROTOCOL = "Zolmar API call failed (protocol)";
  constexpr const char* TOO_LARGE = "Zolmar API call failed (answer too large)";
  constexpr const char* LOCAL = "Zolmar API call failed (local resource)";
  constexpr const char* EVENTS_FAILED = "Error occurred while connecting to the Zolmar socket.";
  constexpr const char* API_FAILED = "Connection error occurred while connecting to Zolmar API";
  const nlohmann::json too_large = {
      {"endpoint", "init"},
      {"raw", std::string(platform::http::AsyncHttpClient::MAX_ANSWER_BYTES + 1, 'x')}};
  struct Case {
    const char* name;
    Failing failing;
    int bypass;
    int deny;
    const char* verdict;  // the line that explains the answer
    const char* cause;    // the failure's own words, in that line or one of its own
    Descriptors descriptors = Descriptors::spare;
    std::function<void()> script = {};  // sets the simulated service up
  };
  const std::vector<Case> cases = {
      {"events connection refused", events(refused), ACCEPT, REJECT, UNREACHABLE, EVENTS_FAILED},
      {"API connection refused", api(refused), ACCEPT, REJECT, UNREACHABLE, API_FAILED},
      {"events name not resolved", events(not_found), ACCEPT, REJECT, UNREACHABLE,
       "(zolmar-api.invalid:80)"},
      {"API name not resolved", api(not_found), ACCEPT, REJECT, UNREACHABLE, API_FAILED},
      {"events connect time-out", events(backlog), ACCEPT, REJECT, UNREACHABLE,
       "timed out after 300 ms"},
      {"events certificate from an untrusted CA", events(tls_sim.base_url()), REJECT, REJECT,
       IDENTITY, "certificate verify failed"},
      {"API certificate from an untrusted CA", api(tls_sim.base_url()), REJECT, REJECT, IDENTITY,
       "certificate verify failed"},
      {"events certificate for another host", events(other_host_sim.base_url(), other_host_ca),
       REJECT, REJECT, IDENTITY, "certificate verify failed"},
      {"API certificate for another host", api(other_host_sim.base_url(), other_host_ca), REJECT,
       REJECT, IDENTITY, "certificate verify failed"},
      {"namespace refused", events(""), REJECT, REJECT, PROTOCOL, "refused: not for you",
       Descriptors::spare, [&] { sim_.refuse_namespace("not for you"); }},
      {"API answer too large", api(""), REJECT, REJECT, TOO_LARGE, "larger than",
       Descriptors::spare, [&] { sim_.add_rule(too_large); }},
      {"descriptors exhausted opening the events connection", events(""), REJECT, REJECT, LOCAL,
       "Too many open files (127.0.0.1:", Descriptors::exhausted},
      {"descriptors exhausted calling the API", api(""), REJECT, REJECT, LOCAL,
       "Too many open files (127.0.0.1:", Descriptors::exhausted},
      {"descriptors exhausted looking up the API's name", api(not_found), REJECT, REJECT, LOCAL,
       "Too many open files (zolmar-api.invalid:80)", Descriptors::exhausted},
  };
  for (const auto& c : cases) {
    for (FailMode mode : {FailMode::bypass, FailMode::deny}) {
      const int expected = mode == FailMode::bypass ? c.bypass : c.deny;
      SCOPED_TRACE(std::string(c.name) + (mode == FailMode::bypass ? ", bypass" : ", deny"));
      sim_.reset();
      log_.clear();
      advance_clock(10s);
      if (c.script)
        c.script();
      Wiring wiring{
          .ca_file = c.failing.ca_file, .socket_connect_timeout = 300ms, .fail_mode = mode};
      (c.failing.via == Via::events ? wiring.socket_url : wiring.api_url) = c.failing.url;
      make_coordinator(wiring);
      if (c.failing.via == Via::api)
        open_events_connection();

      Exchange first("ivan"), second("judy");
      {
        std::optional<DescriptorExhaustion> exhausted;
        if (c.descriptors == Descriptors::exhausted) {
          exhausted.emplace();
          ASSERT_EQ(exhausted->error(), EMFILE);
        }
        auto started_first = start_async(first);
        auto started_second = start_async(second);
        started_first.get();
        started_second.get();
        ASSERT_TRUE(eventually([&] { return !first.codes().empty() && !second.codes().empty(); }));
      }
      // Past the time-out: nothing is left to answer a second time.
      advance_timers(31s);
      for (Exchange* exchange : {&first, &second})
        EXPECT_EQ(exchange->codes(), std::vector<int>{expected});
      EXPECT_EQ(on_loop_get([&] { return coordinator_->pending_count(); }), 0u);
      EXPECT_EQ(log_.matching(c.verdict).size(), 2u) << c.verdict;
      EXPECT_TRUE(log_.contains(c.cause))
          << c.cause << " not in " << ::testing::PrintToString(log_.lines());
      EXPECT_EQ(log_.contains("User ivan bypassed."), expected == ACCEPT);
      if (c.failing.via == Via::events) {
        EXPECT_TRUE(sim_.requests().empty()) << "an API call without an events connection";
      }
      if (c.descriptors == Descriptors::exhausted && c.failing.url.empty()) {
        // Nothing stays broken: the same user's next login, with descriptors
        // to spare again, gets its push and its answer.
        advance_clock(3s);
        Exchange next("ivan");
        start(next);
        auto tid = wait_for_tid("ivan");
        wait_subscribed(tid);
        sim_.emit("transactionConfirmed", tid);
        ASSERT_TRUE(eventually([&] { return !next.codes().empty(); }));
        EXPECT_EQ(next.codes(), std::vector<int>{ACCEPT});
      }
      on_loop([&] {
        coordinator_->disconnect();
        coordinator_.reset();
      });
    }
  }
}

TEST_F(CoordinatorTest, DroppedConnectionRejectsEveryWaitingRequestWithoutBlocking) {
  make_coordinator();
  Exchange k1("kim"), k2("kim"), l1("leo");
  start(k1);
  start(l1);
  wait_for_tid("kim");
  wait_for_tid("leo");
  start(k2);
  sim_.stop();
  ASSERT_TRUE(eventually([&] { return !k1.codes().empty() && !l1.codes().empty(); }));
  for (Exchange* exchange : {&k1, &k2, &l1}) {
    ASSERT_EQ(exchange->codes(), std::vector<int>{REJECT});
    EXPECT_EQ(exchange->reply_message(), TERMINATED);
  }
  EXPECT_EQ(on_loop_get([&] { return coordinator_->pending_count(); }), 0u);
  EXPECT_EQ(on_loop_get([&] { return coordinator_->blocker_count(); }), 0u);
  // The time-outs were cancelled: running them past their due time sends nothing more.
  advance_timers(60s);
  EXPECT_EQ(k1.codes().size(), 1u);
  EXPECT_EQ(k2.codes().size(), 1u);
}

TEST_F(CoordinatorTest, LifetimeTimerClosesTheConnectionAfterTheLastStart) {
  make_coordinator(Wiring{.auth_timeout = 300s, .socket_lifetime = 60s});
  Exchange first("mia");
  start(first);
  wait_for_tid("mia");
  ASSERT_TRUE(on_loop_get([&] { return coordinator_->connected(); }));

  // A second start 59 s later keeps the same connection for another 60 s.
  advance_timers(59s);
  Exchange other("ned");
  start(other);
  wait_for_tid("ned");
  advance_timers(59s);
  EXPECT_TRUE(on_loop_get([&] { return coordinator_->connected(); }));
  EXPECT_TRUE(first.codes().empty());

  // The close and its refusals may finish on another thread.
  advance_timers(1500ms);
  EXPECT_TRUE(eventually([&] { return !on_loop_get([&] { return coordinator_->connected(); }); }));
  ASSERT_TRUE(eventually([&] { return !first.codes().empty() && !other.codes().empty(); }));
  for (Exchange* exchange : {&first, &other}) {
    ASSERT_EQ(exchange->codes(), std::vector<int>{REJECT});
    EXPECT_EQ(exchange->reply_message(), TERMINATED);
  }
  EXPECT_EQ(on_loop_get([&] { return coordinator_->pending_count(); }), 0u);

  // The next start opens a new connection.
  Exchange later("mia");
  start(later);
  EXPECT_TRUE(on_loop_get([&] { return coordinator_->connected(); }));
  EXPECT_TRUE(eventually([&] { return calls("init").size() == 3; }));
}

TEST_F(CoordinatorTest, BlockersThatNoLongerBlockArePruned) {
  make_coordinator();
  // Wrong codes end each authentication at once, each leaving a blocker.
  auto answer_many = [&](const std::string& prefix, int count) {
    std::vector<std::unique_ptr<Exchange>> exchanges;
    for (int i = 0; i < count; ++i) {
      exchanges.push_back(std::make_unique<Exchange>(prefix + std::to_string(i)));
      start(*exchanges.back(), AppendMode("pw,000000", ",", true));
    }
    for (auto& exchange : exchanges)
      EXPECT_TRUE(eventually([&] { return !exchange->codes().empty(); }));
  };
  answer_many("old", 100);
  EXPECT_EQ(on_loop_get([&] { return coordinator_->blocker_count(); }), 100u);
  advance_clock(3s);
  answer_many("new", 100);
  EXPECT_LT(on_loop_get([&] { return coordinator_->blocker_count(); }), 150u);
  // A user answered just now is still refused.
  Exchange blocked("new99");
  start(blocked);
  EXPECT_EQ(blocked.codes(), std::vector<int>{REJECT});
  EXPECT_TRUE(log_.contains("Response has been sent to user: new99."));
}

// Many users at once, each with a second request right behind the first:
// every first request gets its Access-Accept, a second one only a refusal.
TEST_F(CoordinatorTest, ManyUsersAtOnceEachGetExactlyTheirAnswers) {
  sim_.set_auto_confirm(20);
  make_coordinator();
  constexpr int USERS = 60;
  std::vector<std::unique_ptr<Exchange>> first, joined;
  std::vector<std::future<void>> started;
  for (int i = 0; i < USERS; ++i) {
    first.push_back(std::make_unique<Exchange>("user" + std::to_string(i)));
    started.push_back(start_async(*first.back(), no_method()));
  }
  // Each user's second request joins the first (and shares its Accept) or,
  // once the user has been answered, is refused at once.
  for (int i = 0; i < USERS; ++i) {
    joined.push_back(std::make_unique<Exchange>("user" + std::to_string(i)));
    started.push_back(start_async(*joined.back(), no_method()));
  }
  for (auto& future : started)
    future.get();
  for (int i = 0; i < USERS; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(eventually([&] { return !first[i]->codes().empty(); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for stray answers
  for (int i = 0; i < USERS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i]->codes(), std::vector<int>{ACCEPT});
    auto second = joined[i]->codes();
    EXPECT_TRUE(second == std::vector<int>{ACCEPT} || second == std::vector<int>{REJECT});
  }
  EXPECT_EQ(on_loop_get([&] { return coordinator_->pending_count(); }), 0u);
  // A request that joins while the first one's run is still on its way must
  // not start a second transaction (a second push on the user's phone).
  EXPECT_EQ(calls("init").size(), static_cast<std::size_t>(USERS));
}

// 200 users starting at once while each service call takes 1 s: every push
// is asked for, none waits behind another's call. How long they wait is a
// figure of bench/4-slow-service.
TEST_F(CoordinatorTest, TwoHundredUsersStartingAtOnceAllGetTheirPushRequested) {
  constexpr int USERS = 200;
  sim_.add_rule({{"endpoint", "init"}, {"delay_ms", 1000}});
  sim_.add_rule({{"endpoint", "methodSSH"}, {"delay_ms", 1000}});
  make_coordinator(Wiring{.auth_timeout = 300s});
  std::vector<std::unique_ptr<Exchange>> exchanges;
  std::vector<std::future<void>> started;
  for (int i = 0; i < USERS; ++i) {
    exchanges.push_back(std::make_unique<Exchange>("load" + std::to_string(i)));
    started.push_back(start_async(*exchanges.back(), no_method()));
  }
  for (auto& future : started)
    future.get();
  auto seen = [&] {
    std::size_t answered = 0;
    for (auto& call : sim_.requests())
      if (call["endpoint"] == "methodSSH")
        ++answered;
    return answered;
  };
  // The service records a method request when it arrives.
  ASSERT_TRUE(eventually([&] { return seen() == USERS; }));
  for (auto& exchange : exchanges)
    EXPECT_TRUE(exchange->codes().empty());
}

}  // namespace
}  // namespace zolmar::testing
