#include "second_factor/zolmar_authenticator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/connection_failure.hpp"
#include "common/exceptions.hpp"
#include "common/string_enum.hpp"
#include "platform/named_error.hpp"
#include "radius/radius_transporter.hpp"
#include "second_factor/zolmar_client.hpp"
#include "second_factor/zolmar_exceptions.hpp"

namespace zolmar {

namespace {

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ZolmarAuthenticator::ZolmarAuthenticator(platform::socketio::SocketIOClientOptions socket_options,
                                         std::shared_ptr<const ZolmarClient> zolmar_client,
                                         platform::WorkerPool& workers,
                                         std::shared_ptr<platform::TimerFactory> timers,
                                         boost::asio::any_io_executor loop, Settings settings,
                                         Clock clock)
    : ZolmarEventsSubscriber(std::move(socket_options), timers, settings.socket_lifetime,
                             settings.debug),
      zolmar_client_(std::move(zolmar_client)),
      workers_(workers),
      timers_(std::move(timers)),
      loop_(std::move(loop)),
      auth_timeout_(settings.auth_timeout),
      bypass_on_fail_(settings.fail_mode == FailMode::BYPASS),
      clock_(clock ? std::move(clock) : Clock(system_seconds)),
      log_(LOGGER_NAME, settings.server_name) {}

ZolmarAuthenticator::~ZolmarAuthenticator() {
  stop_events();
}

boost::asio::awaitable<void> ZolmarAuthenticator::authenticate(
    UserEmail user_email, std::shared_ptr<RadiusTransporter> transporter, AppendMode append_mode) {
  auto self = shared_from_this();
  const std::string username = transporter->request().username().value_or("");
  AuthPtr auth;
  {
    std::unique_lock lock(mutex_);
    auto blocker = access_response_blockers_.find(username);
    if (blocker != access_response_blockers_.end() && blocker->second.should_block(clock_())) {
      lock.unlock();
      log_.info("zolmar.responseWasJustSent",
                {{"username", username},
                 {"delay", static_cast<int>(AccessResponseBlocker::ACCESS_RESPONSE_DELAY)}});
      transporter->send_reject_response();
      co_return;
    }
    auto found = users_authentications_.find(username);
    if (found != users_authentications_.end()) {
      auth = found->second;
      auth->add_radius_transporter(transporter);
    } else {
      auth = std::make_shared<UserAuthentication>(std::move(user_email), username, transporter,
                                                  clock_());
      auth->order = next_order_++;
      users_authentications_.emplace(username, auth);
    }
    auto time_to_wait = can_start_2fa_in_locked(username);
    if (time_to_wait <= 0 && auth->start_requested) {
      // Its worker run is already on its way (the events connection may still
      // be opening): a second run would send the user a second push and
      // leave the first one's answer unheard.
      time_to_wait = std::max<std::int64_t>(
          1, static_cast<std::int64_t>(std::ceil(static_cast<double>(auth_timeout_) -
                                                 auth->time_since_started_at(clock_()))));
    }
    if (time_to_wait > 0) {
      lock.unlock();
      log_.info("zolmar.userUnderAuthProcess",
                {{"username", username}, {"time_to_wait", time_to_wait}});
      co_return;
    }
    auth->start_requested = true;
  }
  log_.debug("zolmar.userHasXSecondToFinish2fa", {{"username", username}, {"x", auth_timeout_}});

  // This coroutine runs on the loop thread, so the timer is armed there.
  auth->cancel_timeout_task();
  std::weak_ptr<ZolmarAuthenticator> weak = self;
  auth->timeout_task = timers_->call_later(static_cast<double>(auth_timeout_), [weak, auth] {
    if (auto coordinator = weak.lock()) {
      coordinator->handle_exceeded_auth_timeout(auth);
    }
  });

  // The opening is awaited, so the loop keeps serving other requests while a
  // slow or unreachable service is being connected; concurrent starts wait
  // for the same attempt.
  bool connect_failed = false;
  try {
    co_await connect();
  } catch (...) {
    log_.error_flat("Error occurred while connecting to the Zolmar socket. " +
                    platform::current_kind_name() + ": " + platform::current_message());
    connect_failed = true;
  }
  if (connect_failed) {
    handle_connection_error(auth);
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    if (auth->ended) {
      // Dropped while the connection was being opened.
      co_return;
    }
  }
  workers_.run_in_worker([self, auth, client_ip = transporter->request().client_ip(),
                          append_mode]() { self->perform_2fa(auth, client_ip, append_mode); });
}

std::int64_t ZolmarAuthenticator::can_start_2fa_in(const std::string& username) {
  std::lock_guard lock(mutex_);
  return can_start_2fa_in_locked(username);
}

std::int64_t ZolmarAuthenticator::can_start_2fa_in_locked(const std::string& username) const {
  auto found = users_authentications_.find(username);
  if (found == users_authentications_.end() || found->second->tid.empty()) {
    return 0;
  }
  double left = static_cast<double>(auth_timeout_) - found->second->time_since_started_at(clock_());
  return static_cast<std::int64_t>(std::ceil(left));
}

void ZolmarAuthenticator::disconnect() {
  ZolmarEventsSubscriber::disconnect();
}

std::size_t ZolmarAuthenticator::pending_count() const {
  std::lock_guard lock(mutex_);
  return users_authentications_.size();
}

std::size_t ZolmarAuthenticator::blocker_count() const {
  std::lock_guard lock(mutex_);
  return access_response_blockers_.size();
}

void ZolmarAuthenticator::perform_2fa(const AuthPtr& auth, const std::string& client_ip,
                                      const AppendMode& append_mode) {
  UserEmail user_email;
  std::string username;
  {
    std::lock_guard lock(mutex_);
    if (auth->ended) {
      return;
    }
    auth->started_at = clock_();
    auth->tid = "tmp";
    user_email = auth->user_email;
    username = auth->username;
  }
  log_.info("zolmar.started2fa", {{"username", username}});
  try {
    auto [tid, init_methods] = zolmar_client_->do_init(user_email, username, client_ip);
    log_.info("zolmar.tid", {{"tid", tid}});
    {
      std::lock_guard lock(mutex_);
      auth->tid = tid;
    }
    const auto& method = append_mode.method();
    if (method != AuthMethod::TOTP) {
      subscribe(tid);
    }
    if (method) {
      log_.info("zolmar.appendModeDetected", {{"method", to_string(*method)}});
      zolmar_client_->do_method_single(username, tid, *method, init_methods);
      if (*method == AuthMethod::TOTP) {
        if (zolmar_client_->confirm_code(tid, append_mode.code().value_or(""))) {
          log_.info("zolmar.accessGrantedForUser", {{"username", username}});
          send_accept_response(auth);
        } else {
          log_.info("zolmar.userProvidedInvalidVeriCode", {{"username", username}});
          send_reject_response(auth);
        }
      }
      return;
    }
    zolmar_client_->do_method_config_order(username, tid, init_methods);
  } catch (const ZolmarUserBypassedException&) {
    log_.info("zolmar.userBypassed", {{"username", username}});
    send_accept_response(auth);
  } catch (const ZolmarUserDeniedException&) {
    log_.info("zolmar.accessDeniedForUser", {{"username", username}});
    send_reject_response(auth);
  } catch (const ZolmarException& error) {
    log_.error_flat(error.message_with_class_name());
    send_reject_response(auth);
  } catch (const std::exception& error) {
    if (is_connection_failure(error)) {
      log_.error_flat(std::string("Connection error occurred while connecting to Zolmar API: ") +
                      error.what());
      handle_connection_error(auth);
    } else {
      log_.error_flat("Unexpected error during Zolmar 2fa. " + platform::kind_name(error) + ": " +
                      error.what());
      send_reject_response(auth);
    }
  }
}

void ZolmarAuthenticator::handle_connection_error(const AuthPtr& auth) {
  if (bypass_on_fail_) {
    log_.warning("zolmar.cannotConnectWithApiUserBypassed", {{"username", auth->username}});
    send_accept_response(auth);
  } else {
    log_.error("zolmar.cannotConnectWithApiUserDenied", {{"username", auth->username}});
    send_reject_response(auth);
  }
}

void ZolmarAuthenticator::handle_exceeded_auth_timeout(const AuthPtr& auth) {
  {
    std::lock_guard lock(mutex_);
    auto found = users_authentications_.find(auth->username);
    if (found == users_authentications_.end() || found->second != auth || auth->ended) {
      return;
    }
  }
  log_.info("zolmar.2faNotPerformedInTime", {{"username", auth->username}});
  send_reject_response(auth);
}

void ZolmarAuthenticator::send_accept_response(const AuthPtr& auth, std::string_view msg) {
  end_authentication(auth, true, msg);
}

void ZolmarAuthenticator::send_reject_response(const AuthPtr& auth, std::string_view msg) {
  end_authentication(auth, false, msg);
}

bool ZolmarAuthenticator::end_authentication(const AuthPtr& auth, bool accept,
                                             std::string_view msg) {
  std::lock_guard lock(mutex_);
  if (auth->ended) {
    return false;
  }
  auth->ended = true;
  post_cancel_timeout(auth);
  if (accept) {
    auth->send_accept_response(msg);
  } else {
    auth->send_reject_response(msg);
  }
  record_blocker_locked(auth->username);
  auto found = users_authentications_.find(auth->username);
  if (found != users_authentications_.end() && found->second == auth) {
    users_authentications_.erase(found);
  }
  return true;
}

void ZolmarAuthenticator::record_blocker_locked(const std::string& username) {
  double now = clock_();
  if (access_response_blockers_.size() >= prune_blockers_at_) {
    // A blocker older than the delay no longer refuses anything; dropping it
    // keeps the table to the users answered in the last few seconds.
    std::erase_if(access_response_blockers_,
                  [now](const auto& entry) { return !entry.second.should_block(now); });
    prune_blockers_at_ = std::max<std::size_t>(64, 2 * access_response_blockers_.size());
  }
  access_response_blockers_[username] = AccessResponseBlocker{now};
}

void ZolmarAuthenticator::post_cancel_timeout(const AuthPtr& auth) {
  boost::asio::post(loop_, [auth] { auth->cancel_timeout_task(); });
}

ZolmarAuthenticator::AuthPtr ZolmarAuthenticator::get_user_authentication_by_tid(
    const std::string& tid) {
  AuthPtr first;
  for (const auto& [name, auth] : users_authentications_) {
    if (auth->tid == tid && (!first || auth->order < first->order)) {
      first = auth;
    }
  }
  return first;
}

void ZolmarAuthenticator::on_connect() {
  log_.debug("zolmar.connectionEstablished");
}

void ZolmarAuthenticator::on_disconnect() {
  log_.debug("zolmar.connectionClosed");
  std::lock_guard lock(mutex_);
  for (const auto& [name, auth] : users_authentications_) {
    if (auth->ended) {
      continue;
    }
    auth->ended = true;
    post_cancel_timeout(auth);
    auth->send_reject_response(CONNECTION_TERMINATED_MESSAGE);
  }
  users_authentications_.clear();
}

template <class Found>
void ZolmarAuthenticator::handle_transaction_event(const std::string& content, Found&& found,
                                                   const char* unknown_key) {
  const std::string tid = parse_tid(content);
  AuthPtr auth;
  {
    std::lock_guard lock(mutex_);
    auth = get_user_authentication_by_tid(tid);
    if (auth) {
      post_cancel_timeout(auth);
    }
  }
  if (auth) {
    found(auth, tid);
  } else if (unknown_key != nullptr) {
    log_.info(unknown_key);
  }
  unsubscribe(tid);
}

void ZolmarAuthenticator::on_transaction_confirmed(const std::string& content,
                                                   const nlohmann::json&) {
  handle_transaction_event(
      content,
      [this](const AuthPtr& auth, const std::string& tid) {
        // The two service calls that check the confirmation run on a worker:
        // on the events thread they would take confirmations one at a time,
        // and a slow service would keep the connection's heartbeat unanswered
        // until the service dropped it, rejecting every waiting user.
        workers_.run_in_worker(
            [self = shared_from_this(), auth, tid] { self->verify_confirmation(auth, tid); });
      },
      "zolmar.unknownUserAccepted2fa");
}

void ZolmarAuthenticator::verify_confirmation(const AuthPtr& auth, const std::string& tid) {
  {
    std::lock_guard lock(mutex_);
    if (auth->ended) {
      // Answered while waiting for a worker (the connection closed, say).
      return;
    }
  }
  auto refuse = [&](const std::string& why) {
    log_.error_flat("Cannot handle transaction_confirmed for user: " + auth->username +
                    ", error was: " + why);
    send_reject_response(auth);
  };
  try {
    std::string token = zolmar_client_->verify(tid);
    if (token.empty()) {
      refuse("the service returned an empty access token");
      return;
    }
    auto credentials = zolmar_client_->credentials(token);
    if (credentials.empty()) {
      refuse("the service returned empty credentials");
      return;
    }
    const auto& email = credentials.at("result").at("email");
    std::string email_text = email.is_string() ? email.get<std::string>() : email.dump();
    log_.info("zolmar.userConfirmed2faAccessGranted",
              {{"username", auth->username}, {"email", email_text}});
    send_accept_response(auth);
  } catch (const std::exception& error) {
    refuse(error.what());
  }
}

void ZolmarAuthenticator::on_transaction_denied(const std::string& content, const nlohmann::json&) {
  handle_transaction_event(
      content,
      [this](const AuthPtr& auth, const std::string&) {
        log_.info("zolmar.userDenied2fa", {{"username", auth->username}});
        send_reject_response(auth);
      },
      "zolmar.unknownUserDenied2fa");
}

void ZolmarAuthenticator::on_transaction_expired(const std::string& content,
                                                 const nlohmann::json&) {
  handle_transaction_event(
      content,
      [this](const AuthPtr& auth, const std::string&) {
        log_.info("zolmar.transactionExpired", {{"username", auth->username}});
        send_reject_response(auth);
      },
      nullptr);
}

}  // namespace zolmar
