#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "common/fail_mode.hpp"
#include "logging/logger.hpp"
#include "platform/worker_pool.hpp"
#include "second_factor/access_response_blocker.hpp"
#include "second_factor/second_factor_coordinator.hpp"
#include "second_factor/user_authentication.hpp"
#include "second_factor/zolmar_events_subscriber.hpp"

namespace zolmar {

class ZolmarClient;

// The second-factor coordinator of one server: keeps at most one pending
// authentication per user name, starts the service transaction on a worker
// thread, learns its outcome from the transaction events and answers every
// waiting request. After each ending answer the user name is refused for
// AccessResponseBlocker::ACCESS_RESPONSE_DELAY seconds.
//
// One lock guards both tables and the pending authentications; it is never
// held across a service or Socket.IO call. Timers are armed and cancelled
// on the loop thread only; other threads post those changes to `loop`.
// Always owned by a shared_ptr: worker jobs and timers keep it alive.
class ZolmarAuthenticator : public ZolmarEventsSubscriber,
                            public SecondFactorCoordinator,
                            public std::enable_shared_from_this<ZolmarAuthenticator> {
 public:
  static constexpr const char* LOGGER_NAME = "zolmar.src.auth.zolmar_authenticator";
  static constexpr const char* CONNECTION_TERMINATED_MESSAGE =
      "Connection with Zolmar was terminated. Try again later.";

  // The most worker threads of the pool. A started second factor holds a
  // thread for two blocking service calls (up to 10 s each), and a confirmed
  // one for two more, so the pool must be as wide as the number of users that
  // may start together: 1,000 users at 1 s per call all have their method
  // requested within about 2 s instead of waiting in waves. The pool starts
  // threads only as jobs need them and lets idle ones go.
  static constexpr std::size_t WORKER_THREADS = 2048;

  // Wall-clock seconds with a fraction.
  using Clock = std::function<double()>;

  struct Settings {
    std::int64_t auth_timeout = 90;
    std::int64_t socket_lifetime = 600;
    FailMode fail_mode = FailMode::BYPASS;
    std::string server_name;
    bool debug = false;
  };

  // `socket_options.url` is the service base address. The worker pool runs
  // one blocking job per started second factor (see WORKER_THREADS) and must
  // outlive the coordinator: its jobs keep the coordinator alive, so the last
  // reference may drop on a worker thread. `clock` defaults to the system clock.
  ZolmarAuthenticator(platform::socketio::SocketIOClientOptions socket_options,
                      std::shared_ptr<const ZolmarClient> zolmar_client,
                      platform::WorkerPool& workers, std::shared_ptr<platform::TimerFactory> timers,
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
  using AuthPtr = std::shared_ptr<UserAuthentication>;

  void perform_2fa(const AuthPtr& auth, const std::string& client_ip,
                   const AppendMode& append_mode);
  // Checks a confirmed transaction with the service and answers; runs on a
  // worker.
  void verify_confirmation(const AuthPtr& auth, const std::string& tid);
  void handle_exceeded_auth_timeout(const AuthPtr& auth);
  void handle_connection_error(const AuthPtr& auth);
  void send_accept_response(const AuthPtr& auth, std::string_view msg = {});
  void send_reject_response(const AuthPtr& auth, std::string_view msg = {});
  // Ends `auth` once: cancels its timer, answers, records a blocker and
  // forgets it. Returns false when it had already ended.
  bool end_authentication(const AuthPtr& auth, bool accept, std::string_view msg);
  AuthPtr get_user_authentication_by_tid(const std::string& tid);
  std::int64_t can_start_2fa_in_locked(const std::string& username) const;
  void post_cancel_timeout(const AuthPtr& auth);
  void record_blocker_locked(const std::string& username);
  // Runs a hook's "find, answer, unsubscribe" frame.
  template <class Found>
  void handle_transaction_event(const std::string& content, Found&& found, const char* unknown_key);

  std::shared_ptr<const ZolmarClient> zolmar_client_;
  platform::WorkerPool& workers_;
  std::shared_ptr<platform::TimerFactory> timers_;
  boost::asio::any_io_executor loop_;
  std::int64_t auth_timeout_;
  bool bypass_on_fail_;
  Clock clock_;
  Logger log_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, AuthPtr> users_authentications_;
  std::unordered_map<std::string, AccessResponseBlocker> access_response_blockers_;
  // Blockers are pruned when the table reaches this size.
  std::size_t prune_blockers_at_ = 64;
  // Insertion order of pending authentications, for lookups by tid.
  std::uint64_t next_order_ = 0;
};

}  // namespace zolmar
