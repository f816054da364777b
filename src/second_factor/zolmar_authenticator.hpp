#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/answer_reason.hpp"
#include "common/fail_mode.hpp"
#include "logging/logger.hpp"
#include "metrics/server_metrics.hpp"
#include "platform/transport_failure.hpp"
#include "second_factor/pending_authentications.hpp"
#include "second_factor/second_factor_coordinator.hpp"
#include "second_factor/service_call_slots.hpp"
#include "second_factor/zolmar_events_subscriber.hpp"

namespace zolmar {

class ZolmarClient;

// The second-factor coordinator of one server: keeps at most one pending
// authentication per user name, starts the service transaction, learns its
// outcome from the transaction events and answers every waiting request.
// The decisions are PendingAuthentications'; this class is the shell that
// makes the calls, arms the timers and sends the answers around them.
//
// Everything runs on the loop: the service calls are coroutines spawned
// there, the events arrive there, and no lock is needed. Always owned by a
// shared_ptr: running calls keep it alive; timers hold it weakly.
class ZolmarAuthenticator : public ZolmarEventsSubscriber,
                            public SecondFactorCoordinator,
                            public std::enable_shared_from_this<ZolmarAuthenticator> {
 public:
  static constexpr const char* LOGGER_NAME = "zolmar.src.auth.zolmar_authenticator";

  using Time = PendingAuthentications::Time;
  // Monotonic time.
  using Clock = std::function<Time()>;

  struct Settings {
    std::chrono::seconds auth_timeout{90};
    std::chrono::seconds socket_lifetime{600};
    FailMode fail_mode = FailMode::bypass;
    std::string server_name;
    bool debug = false;
    std::size_t max_pending_authentications = 10000;
    std::size_t max_joined_requests = 8;
  };

  // `socket_options.url` is the service base address. `slots` bounds the
  // service calls in flight across every coordinator of the process (each
  // holds a connection). `clock` defaults to the monotonic clock. `metrics`
  // counts each ending once, with its time, and reads the pending table at
  // each scrape.
  ZolmarAuthenticator(platform::socketio::SocketIOClientOptions socket_options,
                      std::shared_ptr<const ZolmarClient> zolmar_client,
                      std::shared_ptr<ServiceCallSlots> slots,
                      std::shared_ptr<platform::TimerFactory> timers,
                      boost::asio::any_io_executor loop, Settings settings, Clock clock = {},
                      std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached());
  ~ZolmarAuthenticator() override;

  boost::asio::awaitable<void> authenticate(UserEmail user_email,
                                            std::shared_ptr<RadiusTransporter> transporter,
                                            AppendMode append_mode) override;
  std::chrono::seconds can_start_2fa_in(const std::string& username) override;
  void disconnect() override;

  // Inspection, mainly for tests.
  std::size_t pending_count() const;
  std::size_t blocker_count() const;

 protected:
  void on_connect() override;
  void on_disconnect() override;
  void on_transaction_confirmed(const std::string& content, const nlohmann::json& msg) override;
  void on_transaction_denied(const std::string& content, const nlohmann::json& msg) override;
  void on_transaction_expired(const std::string& content, const nlohmann::json& msg) override;

 private:
  using Id = PendingAuthentications::Id;

  using Slot = std::shared_ptr<ServiceCallSlots::Slot>;

  // Starts the transaction and asks for the method; holds `slot` while it runs.
  boost::asio::awaitable<void> perform_2fa(Id id, std::string client_ip, AppendMode append_mode,
                                           Slot slot);
  // Checks a confirmed transaction with the service and answers.
  boost::asio::awaitable<void> verify_confirmation(Id id, std::string tid, Slot slot);
  // A service call slot; none when every call is taken, and then the limit
  // line is written and `id` ends with a reject (never the fail mode).
  Slot take_service_call(Id id, const std::string& source, const std::string& username);
  // Runs `call` on the loop; a failure that escapes it ends `id` with a reject.
  void spawn(Id id, boost::asio::awaitable<void> call);
  void handle_exceeded_auth_timeout(Id id);
  // A failure on the way to the service: the fail mode for an unreachable
  // service, Access-Reject for everything else.
  void handle_failure(Id id, const std::string& username,
                      std::optional<platform::TransportFailure> reason, const std::string& error);
  // Ends `id` once, counts `result` and answers its requests with
  // Access-Accept or Access-Reject for `why`. Nothing when it had ended
  // already.
  void end_accepted(Id id, SecondFactorResult result, AnswerReason why);
  void end_rejected(Id id, SecondFactorResult result, AnswerReason why);
  // The ending without the answer: forgets `id`, records the refusal of its
  // user, cancels its timer and counts `result`.
  std::optional<UserAuthentication> take(Id id, SecondFactorResult result);
  // Every request of the pending authentication gets the answer: they all
  // come from the origin of the first (a RADIUS client that gave up on the
  // first and sent a new one waits on the new one). A send that fails is
  // logged and does not keep the others from being answered.
  void answer_accept(const UserAuthentication& authentication, AnswerReason why);
  void answer_reject(const UserAuthentication& authentication, AnswerReason why);
  template <class Send>
  void answer_each(const UserAuthentication& authentication, Send send);
  void arm_timeout(Id id);
  void cancel_timeout(Id id);
  Time now() const { return clock_(); }
  // Runs a hook's "find, answer, unsubscribe" frame.
  template <class Found>
  void handle_transaction_event(std::string_view event, const std::string& content, Found&& found,
                                const char* unknown_key);

  std::shared_ptr<const ZolmarClient> zolmar_client_;
  std::shared_ptr<ServiceCallSlots> slots_;
  std::shared_ptr<platform::TimerFactory> timers_;
  boost::asio::any_io_executor loop_;
  std::chrono::seconds auth_timeout_;
  Clock clock_;
  std::shared_ptr<ServerMetrics> metrics_;
  Logger log_;

  PendingAuthentications pending_;
  // The time-out timer of each pending authentication.
  std::unordered_map<Id, std::shared_ptr<platform::TimerHandle>> timeouts_;
};

}  // namespace zolmar
