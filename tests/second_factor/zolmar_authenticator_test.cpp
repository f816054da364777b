// The coordinator against a scripted service client and a scripted events
// connection: every step runs on the test's thread, whose loop the test
// polls; service calls may be held open, time and timers move only by hand.

#include "second_factor/zolmar_authenticator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/async_http_client.hpp"
#include "platform/manual_timer_factory.hpp"
#include "platform/socketio/socketio_error.hpp"
#include "radius/radius_test_support.hpp"
#include "radius/radius_transporter.hpp"
#include "second_factor/request.hpp"
#include "second_factor/zolmar_client.hpp"
#include "support/log_capture.hpp"

namespace zolmar::testing {
namespace {

using platform::TransportFailure;

constexpr const char* RADIUS_SECRET = "secret";
constexpr int ACCEPT = 2;
constexpr int REJECT = 3;

// A transport whose every send fails, as a closed socket would.
class FailingTransport : public ReplyTransport {
 public:
  void send(std::function<std::string()>, const std::string&, std::uint16_t) override {
    throw std::runtime_error("socket gone");
  }
};

// A request and the replies sent to it.
struct Exchange {
  std::shared_ptr<RecordingTransport> replies = std::make_shared<RecordingTransport>();
  std::shared_ptr<RadiusTransporter> transporter;

  explicit Exchange(const std::string& username,
                    std::shared_ptr<ReplyTransport> transport = nullptr) {
    transporter = std::make_shared<RadiusTransporter>(
        1, RadiusRequest(access_request(RADIUS_SECRET, username, "pw"), {"10.0.0.5", 1000}, ""),
        transport ? std::move(transport) : replies, "");
  }
  std::vector<int> codes() const {
    std::vector<int> out;
    for (auto& sent : replies->sent())
      out.push_back(static_cast<unsigned char>(sent.datagram[0]));
    return out;
  }
  // Of the last reply; "" when it has none.
  std::string reply_message() const {
    const auto values =
        platform::radius::decode(replies->sent().back().datagram, RADIUS_SECRET, test_dictionary())
            .values("Reply-Message");
    return values.empty() ? "" : values.front().text();
  }
};

// Service calls wait here while `held` is set, until release().
class CallGate {
 public:
  boost::asio::awaitable<void> pass() {
    if (!held)
      co_return;
    auto timer = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
    waiting_.push_back(timer);
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void release() {
    held = false;
    for (auto& timer : waiting_)
      timer->cancel();
    waiting_.clear();
  }
  bool held = false;

 private:
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
};

// Answers as the service would, unless a test scripts otherwise. The
// transaction ID of a user is "tid-<username>".
class ScriptedClient : public ZolmarClient {
 public:
  explicit ScriptedClient(boost::asio::any_io_executor executor)
      : ZolmarClient(std::make_shared<platform::http::AsyncHttpClient>(executor),
                     "http://127.0.0.1:1", "secret", "token", std::vector{AuthMethod::push}) {}

  boost::asio::awaitable<std::pair<std::string, std::vector<std::string>>> do_init(
      std::optional<std::string>, std::string username, std::string) const override {
    ++init_calls;
    co_await gate.pass();
    if (on_init)
      on_init(username);
    co_return std::pair("tid-" + username, std::vector<std::string>{"push"});
  }
  boost::asio::awaitable<std::optional<AuthMethod>> do_method_config_order(
      std::string, std::string, std::vector<std::string>) const override {
    co_return AuthMethod::push;
  }
  boost::asio::awaitable<std::string> verify(std::string tid) const override {
    ++verify_calls;
    co_await gate.pass();
    co_return "token-" + tid;
  }
  boost::asio::awaitable<nlohmann::ordered_json> credentials(std::string token) const override {
    nlohmann::ordered_json result = {{"username", token.substr(std::string("token-tid-").size())}};
    if (credentials_result)
      result = *credentials_result;
    co_return nlohmann::ordered_json{{"status", "OK"}, {"result", result}};
  }

  // Runs inside do_init, before it answers; may throw.
  std::function<void(const std::string& username)> on_init;
  std::optional<nlohmann::ordered_json> credentials_result;
  mutable CallGate gate;
  mutable int init_calls = 0;
  mutable int verify_calls = 0;
};

// The coordinator with its events connection scripted: the opening fails
// with `connect_failure` when set, and subscriptions are only recorded.
class ScriptedCoordinator : public ZolmarAuthenticator {
 public:
  using ZolmarAuthenticator::on_transaction_confirmed;
  using ZolmarAuthenticator::on_transaction_denied;
  using ZolmarAuthenticator::on_transaction_expired;
  using ZolmarAuthenticator::ZolmarAuthenticator;

  boost::asio::awaitable<void> connect() override {
    if (connect_failure)
      connect_failure();
    co_return;
  }
  void subscribe(const std::string& tid) override { subscribed.push_back(tid); }
  void unsubscribe(const std::string& tid) override { unsubscribed.push_back(tid); }

  std::function<void()> connect_failure;
  std::vector<std::string> subscribed;
  std::vector<std::string> unsubscribed;
};

struct Wiring {
  FailMode fail_mode = FailMode::bypass;
  std::size_t max_pending_authentications = 100;
  std::size_t max_joined_requests = 8;
  std::size_t max_service_calls = 100;
};

class ZolmarAuthenticatorTest : public ::testing::Test {
 protected:
  ZolmarAuthenticatorTest() { log_.clear(); }
  ~ZolmarAuthenticatorTest() override {
    client_->gate.release();
    settle();
  }

  void make(Wiring wiring = {}) {
    slots_ = ServiceCallSlots::make(wiring.max_service_calls);
    platform::socketio::SocketIOClientOptions socket;
    socket.url = "http://127.0.0.1:1";
    ZolmarAuthenticator::Settings settings;
    settings.auth_timeout = std::chrono::seconds(90);
    settings.fail_mode = wiring.fail_mode;
    settings.server_name = "Server 1";
    settings.max_pending_authentications = wiring.max_pending_authentications;
    settings.max_joined_requests = wiring.max_joined_requests;
    coordinator_ = std::make_shared<ScriptedCoordinator>(
        socket, client_, slots_, timers_, io_.get_executor(), settings,
        [this] { return ZolmarAuthenticator::Time{} + clock_; });
  }

  // Runs the loop until nothing is ready to run (held calls keep waiting).
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  void start(Exchange& exchange, UserEmail email = std::nullopt) {
    boost::asio::co_spawn(
        io_, coordinator_->authenticate(email, exchange.transporter, AppendMode("pw", ",", false)),
        [](std::exception_ptr error) {
          if (error)
            std::rethrow_exception(error);
        });
    settle();
  }
  void event(const std::string& name, const std::string& tid) {
    const std::string content = "transactionConfirmation." + tid;
    if (name == "transactionConfirmed")
      coordinator_->on_transaction_confirmed(content, {});
    else if (name == "transactionDenied")
      coordinator_->on_transaction_denied(content, {});
    else
      coordinator_->on_transaction_expired(content, {});
    settle();
  }

  LogCapture& log_ = LogCapture::instance();
  boost::asio::io_context io_;
  std::shared_ptr<platform::ManualTimerFactory> timers_ =
      std::make_shared<platform::ManualTimerFactory>();
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>(io_.get_executor());
  std::shared_ptr<ServiceCallSlots> slots_;
  std::chrono::milliseconds clock_ = std::chrono::seconds(1000);
  std::shared_ptr<ScriptedCoordinator> coordinator_;
};

// Rows: each way the service can fail to answer, raised by the "init" call
// or by the opening of the events connection; columns: the fail modes.
// Only a service that cannot be reached takes the fail mode.
TEST_F(ZolmarAuthenticatorTest, OnlyAnUnreachableServiceTakesTheFailMode) {
  struct Case {
    const char* name;
    std::optional<TransportFailure> reason;  // none: an error without a reason
    bool timed_out;
    int bypass;
    int deny;
    // The reason of the answer, either mode's; the events opening may give
    // another.
    AnswerReason why;
    const char* line;                   // the line that names the cause under both modes
    const char* events_line = nullptr;  // when the events opening logs another
    std::optional<AnswerReason> events_why = {};
  };
  const char* unreachable = "Cannot connect with Zolmar API.";
  const auto unreachable_why = AnswerReason::service_unreachable;
  const auto failure_why = AnswerReason::service_failure;
  const Case cases[] = {
      {"refused or unresolved", TransportFailure::unreachable, false, ACCEPT, REJECT,
       unreachable_why, unreachable},
      {"no answer in time", TransportFailure::unreachable, true, ACCEPT, REJECT, unreachable_why,
       unreachable},
      {"certificate or host name", TransportFailure::tls_identity, false, REJECT, REJECT,
       failure_why, "Cannot verify the identity of the Zolmar API: "},
      {"descriptors exhausted", TransportFailure::local_resource, false, REJECT, REJECT,
       failure_why, "Zolmar API call failed (local resource): "},
      {"answer too large", TransportFailure::answer_too_large, false, REJECT, REJECT, failure_why,
       "Zolmar API call failed (answer too large): "},
      {"protocol (status, handshake, namespace)", TransportFailure::protocol, false, REJECT, REJECT,
       failure_why, "Zolmar API call failed (protocol): "},
      {"unknown error", std::nullopt, false, REJECT, REJECT, AnswerReason::internal_error,
       "Unexpected error during Zolmar 2fa. runtime_error: something odd",
       "Zolmar API call failed (unknown cause): something odd", failure_why},
  };
  for (bool from_events : {false, true}) {
    for (const auto& c : cases) {
      for (FailMode mode : {FailMode::bypass, FailMode::deny}) {
        SCOPED_TRACE(std::string(from_events ? "events opening: " : "init: ") + c.name + ", " +
                     std::string(to_string(mode)));
        log_.clear();
        client_ = std::make_shared<ScriptedClient>(io_.get_executor());
        make(Wiring{.fail_mode = mode});
        auto fail = [reason = c.reason, timed_out = c.timed_out, from_events] {
          if (!reason)
            throw std::runtime_error("something odd");
          if (from_events)
            throw platform::socketio::SocketIOError("cannot open", *reason);
          throw Request::connection_failure(
              platform::http::HttpTransportError(*reason, timed_out, "cannot call"));
        };
        if (from_events)
          coordinator_->connect_failure = fail;
        else
          client_->on_init = [fail](const std::string&) { fail(); };
        Exchange request("hank");
        start(request);
        const int expected = mode == FailMode::bypass ? c.bypass : c.deny;
        EXPECT_EQ(request.codes(), std::vector<int>{expected});
        EXPECT_EQ(request.reply_message(),
                  expected == ACCEPT ? "" : "Service unavailable, try again later.");
        EXPECT_EQ(request.transporter->answer_reason(),
                  from_events && c.events_why ? *c.events_why : c.why);
        EXPECT_EQ(client_->init_calls, from_events ? 0 : 1);
        EXPECT_EQ(coordinator_->pending_count(), 0u);
        if (expected == ACCEPT) {
          EXPECT_TRUE(log_.contains("User hank bypassed."));
        } else {
          EXPECT_FALSE(log_.contains("bypassed"));
        }
        EXPECT_TRUE(log_.contains(from_events && c.events_line ? c.events_line : c.line));
        EXPECT_EQ(slots_->in_use(), 0u);
      }
    }
  }
}

// A flood above each limit never gets an Access-Accept, not even under fail
// mode bypass, and leaves the tables no larger than the limit.
TEST_F(ZolmarAuthenticatorTest, FloodAboveTheLimitsIsRefused) {
  struct Case {
    const char* name;
    Wiring wiring;
    bool same_user;
    std::size_t pending;   // pending authentications left by the flood
    std::size_t answered;  // requests answered (all with Access-Reject)
    const char* line;
  };
  const Case cases[] = {
      {"pending authentications",
       {.max_pending_authentications = 5},
       false,
       5,
       45,
       "Limit MAX_PENDING_AUTHENTICATIONS of 5 reached. Access denied for user: u"},
      {"service calls in flight",
       {.max_service_calls = 3},
       false,
       3,
       47,
       "Limit MAX_SERVICE_CALLS of 3 reached. Access denied for user: u"},
      {"requests joined to one user",
       {.max_joined_requests = 3},
       true,
       1,
       0,
       "Limit MAX_JOINED_REQUESTS of 3 reached. Request of user u dropped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    make(c.wiring);
    // The service calls of the started ones are still under way.
    client_->gate.held = true;
    std::vector<std::unique_ptr<Exchange>> flood;
    for (int i = 0; i < 50; ++i) {
      flood.push_back(std::make_unique<Exchange>(c.same_user ? "u" : "u" + std::to_string(i)));
      start(*flood.back());
    }
    std::size_t answered = 0;
    for (auto& exchange : flood) {
      for (int code : exchange->codes()) {
        EXPECT_EQ(code, REJECT);
        EXPECT_EQ(exchange->reply_message(), "Too many attempts, try again later.");
        EXPECT_EQ(exchange->transporter->answer_reason(), AnswerReason::limit_reached);
        ++answered;
      }
    }
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(coordinator_->pending_count(), c.pending);
    EXPECT_LE(slots_->in_use(), c.wiring.max_service_calls);
    EXPECT_TRUE(log_.contains(c.line));
    EXPECT_FALSE(log_.contains("bypassed"));

    // Once the calls are done the slots are free again.
    client_->gate.release();
    settle();
    EXPECT_EQ(slots_->in_use(), 0u);
    for (auto& exchange : flood) {
      for (int code : exchange->codes()) {
        EXPECT_EQ(code, REJECT);
      }
    }
  }
  // The joined ones within the limit share their user's outcome; the
  // dropped ones get nothing.
  event("transactionDenied", "tid-u");
}

// Checking a confirmation takes a service call too: with every slot taken it
// is refused, never accepted unchecked.
TEST_F(ZolmarAuthenticatorTest, ConfirmationFindingNoFreeServiceCallIsRefused) {
  make(Wiring{.max_service_calls = 1});
  Exchange request("alice");
  start(request);
  ASSERT_EQ(coordinator_->subscribed, std::vector<std::string>{"tid-alice"});
  auto held = slots_->try_acquire();
  ASSERT_TRUE(held);
  event("transactionConfirmed", "tid-alice");
  EXPECT_EQ(request.codes(), std::vector<int>{REJECT});
  EXPECT_EQ(request.transporter->answer_reason(), AnswerReason::limit_reached);
  EXPECT_EQ(client_->verify_calls, 0);
  EXPECT_TRUE(
      log_.contains("Limit MAX_SERVICE_CALLS of 1 reached. Access denied for user: alice."));
}

// Events must name a transaction the service gave: the placeholders used
// while "init" runs, an empty ID and an unknown one are ignored, and a
// repeated confirmation is checked once.
TEST_F(ZolmarAuthenticatorTest, EventsOnlyEndTheTransactionTheyName) {
  make();
  const char* ignored[] = {"tmp", "", "tid-bob", "TID-ALICE"};
  client_->on_init = [&](const std::string&) {
    // Arriving while the run still waits for its transaction ID.
    for (const char* tid : {"tmp", ""}) {
      coordinator_->on_transaction_confirmed(std::string("transactionConfirmation.") + tid, {});
      coordinator_->on_transaction_denied(std::string("transactionConfirmation.") + tid, {});
    }
  };
  Exchange request("alice");
  start(request);
  EXPECT_TRUE(request.codes().empty());
  for (const char* tid : ignored) {
    SCOPED_TRACE(tid);
    log_.clear();
    event("transactionConfirmed", tid);
    event("transactionDenied", tid);
    event("transactionExpired", tid);
    EXPECT_TRUE(request.codes().empty());
    EXPECT_EQ(coordinator_->pending_count(), 1u);
    EXPECT_TRUE(log_.contains("no pending authentication has it"));
  }
  EXPECT_EQ(client_->verify_calls, 0);

  client_->gate.held = true;
  event("transactionConfirmed", "tid-alice");
  event("transactionConfirmed", "tid-alice");
  client_->gate.release();
  settle();
  EXPECT_EQ(client_->verify_calls, 1);
  EXPECT_EQ(request.codes(), std::vector<int>{ACCEPT});
}

// The service's credentials answer of a confirmed transaction must name the
// user who waits for it.
TEST_F(ZolmarAuthenticatorTest, CredentialsMustNameThePendingUser) {
  struct Case {
    const char* name;
    nlohmann::ordered_json result;
    UserEmail email;
    int code;
  };
  const Case cases[] = {
      {"its user name", {{"username", "alice"}, {"email", "x@corp.test"}}, std::nullopt, ACCEPT},
      {"another user name",
       {{"username", "mallory"}, {"email", "alice@corp.test"}},
       "alice@corp.test",
       REJECT},
      {"a user name that is no text", {{"username", 7}}, std::nullopt, REJECT},
      {"its e-mail, other letter case", {{"email", "ALICE@Corp.test"}}, "alice@corp.test", ACCEPT},
      {"another e-mail", {{"email", "mallory@corp.test"}}, "alice@corp.test", REJECT},
      {"an e-mail, ours unknown", {{"email", "alice@corp.test"}}, std::nullopt, REJECT},
      {"an e-mail, ours empty", {{"email", ""}}, "", REJECT},
      {"no member to compare", nlohmann::ordered_json::object(), "alice@corp.test", REJECT},
      {"no object", "alice", "alice@corp.test", REJECT},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    clock_ += std::chrono::seconds(10);  // past the previous case's refusal
    client_->credentials_result = c.result;
    Exchange request("alice");
    start(request, c.email);
    event("transactionConfirmed", "tid-alice");
    EXPECT_EQ(request.codes(), std::vector<int>{c.code});
    EXPECT_EQ(request.transporter->answer_reason(), c.code == ACCEPT
                                                        ? AnswerReason::second_factor_confirmed
                                                        : AnswerReason::service_failure);
    EXPECT_EQ(coordinator_->pending_count(), 0u);
    EXPECT_EQ(log_.contains("Cannot handle transaction_confirmed for user: alice, error was:"),
              c.code == REJECT);
  }
}

// An ending whose sends fail still forgets the user and refuses them for
// three seconds, and answers the other requests.
TEST_F(ZolmarAuthenticatorTest, FailedSendStillEndsThePendingAuthentication) {
  make();
  Exchange broken("carol", std::make_shared<FailingTransport>());
  Exchange joined("carol");
  start(broken);
  start(joined);
  event("transactionDenied", "tid-carol");
  EXPECT_EQ(joined.codes(), std::vector<int>{REJECT});
  EXPECT_EQ(coordinator_->pending_count(), 0u);
  EXPECT_TRUE(log_.contains("Cannot send the answer to user carol"));

  Exchange again("carol");
  start(again);
  EXPECT_EQ(again.codes(), std::vector<int>{REJECT});
  EXPECT_TRUE(log_.contains("Response has been sent to user: carol."));
  clock_ += std::chrono::seconds(3);
  Exchange later("carol");
  start(later);
  EXPECT_TRUE(later.codes().empty());
  EXPECT_EQ(client_->init_calls, 2);
}

}  // namespace
}  // namespace zolmar::testing
