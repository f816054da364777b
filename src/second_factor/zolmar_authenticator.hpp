#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "common/fail_mode.hpp"
#include "logging/logger.hpp"
#include "platform/transport_failure.hpp"
#include "second_factor/pending_authentications.hpp"
#include "second_factor/second_factor_coordinator.hpp"
#include "second_factor/service_call_slots.hpp"
#include "second_factor/zolmar_events_subscriber.hpp"

namespace zolmar {

class ZolmarClient;

// The second-factor coordinator of one server: keeps at most one pending
// authentication per user name, starts the service transaction on a worker
// thread, learns its outcome from the transaction events and answers every
// waiting request. The decisions are PendingAuthentications'; this class
// does the calls, the timers and the answers around them.
//
// One lock guards the PendingAuthentications; it is never held across a
// service or Socket.IO call, nor while answering. Timers are armed and
// cancelled on the loop thread only; other threads post those changes to
// `loop`. Always owned by a shared_ptr: worker jobs and timers keep it alive.
class ZolmarAuthenticator : public ZolmarEventsSubscriber,
                            public SecondFactorCoordinator,
                            public std::enable_shared_from_this<ZolmarAuthenticator> {
 public:
  static constexpr const char* LOGGER_NAME = "zolmar.src.auth.zolmar_authenticator";
  static constexpr const char* CONNECTION_TERMINATED_MESSAGE =
      "Connection with Zolmar was terminated. Try again later.";

  using Time = PendingAuthentications::Time;
  // Monotonic time.
  using Clock = std::function<Time()>;
  // Runs a job on a worker thread without waiting for it.
  using Workers = std::function<void(std::function<void()> job)>;

  struct Settings {
    std::int64_t auth_timeout = 90;
    std::int64_t socket_lifetime = 600;
    FailMode fail_mode = FailMode::BYPASS;
    std::string server_name;
    bool debug = false;
    std::size_t max_pending_authentications = 10000;
    std::size_t max_joined_requests = 8;
  };

  // `socket_options.url` is the service base address. `workers` runs the
  // blocking service calls; its threads must outlive the coordinator's jobs,
  // which keep the coordinator alive, so the last reference may drop on a
  // worker thread. `slots` bounds the service calls in flight across every
  // coordinator of the process. `clock` defaults to the monotonic clock.
  ZolmarAuthenticator(platform::socketio::SocketIOClientOptions socket_options,
                      std::shared_ptr<const ZolmarClient> zolmar_client, Workers workers,
                      std::shared_ptr<ServiceCallSlots> slots,
                      std::shared_ptr<platform::TimerFactory> timers,
                      boost::asio::any_io_executor loop, Settings settings, Clock clock = {});
  ~ZolmarAuthenticator() override;

  boost::asio::awaitable<void> authenticate(UserEmail user_email,
                                            std::shared_ptr<RadiusTransporter> transporter,
                                            AppendMode append_mode) override;
  std::int64_t can_start_2fa_in(const std::string& username) override;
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

  void perform_2fa(Id id, const std::string& client_ip, const AppendMode& append_mode);
  // Checks a confirmed transaction with the service and answers; runs on a
  // worker.
  void verify_confirmation(Id id, const std::string& tid);
  void handle_exceeded_auth_timeout(Id id);
  // A failure on the way to the service: the fail mode for an unreachable
  // service, Access-Reject for everything else.
  void handle_failure(Id id, const std::string& username,
                      std::optional<platform::TransportFailure> reason, const std::string& error);
  // Ends `id` once and answers its requests. False when it had ended already.
  bool end_authentication(Id id, bool accept, std::string_view msg = {});
  // The ending without the answer: forgets `id`, records the refusal of its
  // user and cancels its timer.
  std::optional<UserAuthentication> take(Id id);
  // Access-Accept to the first request, or Access-Reject to all. A send that
  // fails is logged and does not keep the others from being answered.
  void answer(const UserAuthentication& authentication, bool accept, std::string_view msg = {});
  // Runs `job` on a worker; one that cannot be handed over ends `id`.
  void hand_to_worker(Id id, const std::string& username, std::function<void()> job);
  // Loop thread.
  void arm_timeout(Id id);
  void post_cancel_timeout(Id id);
  Time now() const { return clock_(); }
  // Runs a hook's "find, answer, unsubscribe" frame.
  template <class Found>
  void handle_transaction_event(std::string_view event, const std::string& content, Found&& found,
                                const char* unknown_key);

  std::shared_ptr<const ZolmarClient> zolmar_client_;
  Workers workers_;
  std::shared_ptr<ServiceCallSlots> slots_;
  std::shared_ptr<platform::TimerFactory> timers_;
  boost::asio::any_io_executor loop_;
  std::int64_t auth_timeout_;
  Clock clock_;
  Logger log_;

  mutable std::mutex mutex_;
  PendingAuthentications pending_;
  // The time-out timer of each pending authentication; loop thread only.
  std::unordered_map<Id, std::shared_ptr<platform::TimerHandle>> timeouts_;
};

}  // namespace zolmar
