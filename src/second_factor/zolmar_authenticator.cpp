/*
 * Takes a login request through its second factor: admission, the service's calls, and one outcome
 * sent to the requests that wait for it. authenticate admits the request, takes a service call
 * slot, arms the time-out, opens the events connection and spawns perform_2fa. The outcome then
 * comes from that coroutine, an event, the timer or a lost connection. These paths share pending_
 * and know an entry by its Id, which they look up again after a wait because it may have ended
 * meanwhile. Single endings go through take, which removes the entry, so the first outcome wins;
 * on_disconnect empties the whole table instead.
 */
#include "second_factor/zolmar_authenticator.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "common/exceptions.hpp"
#include "common/string_enum.hpp"
#include "platform/named_error.hpp"
#include "radius/radius_transporter.hpp"
#include "second_factor/json_text.hpp"
#include "second_factor/zolmar_client.hpp"
#include "second_factor/zolmar_exceptions.hpp"

namespace zolmar {

namespace {

// The limits' names as the log lines show them; the values logged beside them come from
// pending_.settings() and slots_.
constexpr const char* MAX_PENDING_AUTHENTICATIONS = "MAX_PENDING_AUTHENTICATIONS";
constexpr const char* MAX_JOINED_REQUESTS = "MAX_JOINED_REQUESTS";
constexpr const char* MAX_SERVICE_CALLS = "MAX_SERVICE_CALLS";

// The reason of the failure being handled, when it carries one. Call inside
// a catch block.
std::optional<platform::TransportFailure> current_failure_reason() {
  try {
    // Rethrows the exception in hand so that the handlers below can sort it by type. With no
    // exception being handled, this statement would end the process through std::terminate.
    throw;
  } catch (const platform::TransportFailureReason& failure) {
    return failure.reason();
  } catch (...) {
    return std::nullopt;
  }
}

// Why the credentials answer of a confirmed transaction does not name the
// user who waits for it; nothing when it does. The transaction ID alone
// binds an event to a pending authentication, so the service's own word on
// whose transaction it confirmed is checked as well.
std::optional<std::string> credentials_mismatch(const nlohmann::ordered_json& result,
                                                const std::string& username,
                                                const UserEmail& user_email) {
  if (!result.is_object())
    return "the credentials answer holds no user";
  // A username decides alone, and the e-mail is then not looked at. For a waiting user "anna", an
  // answer naming "Anna" is a mismatch, since this comparison is exact; the e-mail comparison
  // below ignores ASCII case.
  if (auto named = result.find("username"); named != result.end()) {
    if (!named->is_string() || named->get_ref<const std::string&>() != username)
      return "the credentials answer names another user: " + result_text(*named);
    return std::nullopt;
  }
  auto email = result.find("email");
  if (email == result.end())
    return "the credentials answer names no user";
  // An answer with only an e-mail can be tied to the user only by an e-mail known beforehand, so
  // without one it counts as a mismatch.
  if (!user_email || user_email->empty())
    return "the credentials answer names only an e-mail, and the user's e-mail is not known";
  if (!email->is_string() ||
      !ascii_equals_ignore_case(email->get_ref<const std::string&>(), *user_email)) {
    return "the credentials answer names another e-mail: " + result_text(*email);
  }
  return std::nullopt;
}

// "client 192.0.2.1" or "client 192.0.2.1, end-user address 198.51.100.7".
std::string describe(const RequestOrigin& origin) {
  std::string text = "client " + origin.client_address;
  if (origin.end_user_address)
    text += ", end-user address " + *origin.end_user_address;
  return text;
}

}  // namespace

// The base class is initialised before the members, so it must get copies of loop and timers;
// moving them there would leave loop_ and timers_ with moved-from values. An empty clock is
// replaced by the steady clock.
ZolmarAuthenticator::ZolmarAuthenticator(platform::socketio::SocketIOClientOptions socket_options,
                                         std::shared_ptr<const ZolmarClient> zolmar_client,
                                         std::shared_ptr<ServiceCallSlots> slots,
                                         std::shared_ptr<platform::TimerFactory> timers,
                                         boost::asio::any_io_executor loop, Settings settings,
                                         Clock clock, std::shared_ptr<ServerMetrics> metrics)
    : ZolmarEventsSubscriber(loop, std::move(socket_options), timers, settings.socket_lifetime,
                             settings.debug),
      zolmar_client_(std::move(zolmar_client)),
      slots_(std::move(slots)),
      timers_(std::move(timers)),
      loop_(std::move(loop)),
      auth_timeout_(settings.auth_timeout),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      metrics_(std::move(metrics)),
      log_(LOGGER_NAME, settings.server_name),
      pending_(PendingAuthentications::Settings{
          .auth_timeout = settings.auth_timeout,
          .max_pending_authentications = settings.max_pending_authentications,
          .max_joined_requests = settings.max_joined_requests,
          .fail_mode = settings.fail_mode}) {
  // The reader holds a bare this while metrics_ is shared and may live longer, so the destructor
  // has to replace it with an empty one.
  metrics_->read_pending_authentications(
      [this] { return static_cast<double>(pending_.pending_count()); });
}

ZolmarAuthenticator::~ZolmarAuthenticator() {
  // First: no hook may run into members being torn down.
  stop_events();
  metrics_->read_pending_authentications({});
  metrics_->events_connected(false);
}

boost::asio::awaitable<void> ZolmarAuthenticator::authenticate(
    UserEmail user_email, std::shared_ptr<RadiusTransporter> transporter, AppendMode append_mode) {
  // The coroutine frame holds only a bare this; self keeps the object alive while connect() is
  // awaited.
  auto self = shared_from_this();
  const std::string username = transporter->request().username().value_or("");
  // The sender's address: lines caused by outside input are limited per sender.
  const std::string source = transporter->request().source().host;
  RequestOrigin origin{source, transporter->request().end_user_address()};
  // transporter is passed as a copy because the refusals below still answer through it. From here
  // on the entry is known by admitted.id alone.
  const PendingAuthentications::Admitted admitted =
      pending_.admit(username, std::move(user_email), transporter, origin, now());
  const Id id = admitted.id;
  switch (admitted.admission) {
    case PendingAuthentications::Admission::blocked:
      log_.limited(
          LogLevel::info, source, "zolmar.responseWasJustSent",
          {{"username", username},
           {"delay", static_cast<int>(AccessResponseBlocker::ACCESS_RESPONSE_DELAY.count())}});
      transporter->send_reject_response(AnswerReason::blocked_after_answer);
      co_return;
    case PendingAuthentications::Admission::limit_reached:
      log_.limited(
          LogLevel::warning, source, "limitReached",
          {{"limit", MAX_PENDING_AUTHENTICATIONS},
           {"value", static_cast<std::int64_t>(pending_.settings().max_pending_authentications)},
           {"username", username}});
      transporter->send_reject_response(AnswerReason::limit_reached);
      co_return;
    case PendingAuthentications::Admission::other_origin:
      // Here id is that of the entry already in progress. It can be read without a null check
      // because nothing is awaited between admit and this line.
      log_.limited(LogLevel::warning, source, "zolmar.otherOriginRejected",
                   {{"username", username},
                    {"origin", describe(origin)},
                    {"started_from", describe(pending_.find(id)->origin)}});
      // The same reason as for a blocked user; the log key is what tells the two cases apart.
      transporter->send_reject_response(AnswerReason::blocked_after_answer);
      co_return;
    case PendingAuthentications::Admission::dropped:
      log_.limited(LogLevel::warning, source, "limitReachedRequestDropped",
                   {{"limit", MAX_JOINED_REQUESTS},
                    {"value", static_cast<std::int64_t>(pending_.settings().max_joined_requests)},
                    {"username", username}});
      // The request gets no answer here, neither accept nor reject; it is only logged and counted.
      metrics_->dropped(DropReason::cap_reached);
      co_return;
    case PendingAuthentications::Admission::joined:
      log_.limited(LogLevel::info, source, "zolmar.userUnderAuthProcess",
                   {{"username", username}, {"time_to_wait", admitted.time_to_wait.count()}});
      // Nothing is sent now: the request is answered together with the entry it joined.
      co_return;
    case PendingAuthentications::Admission::start:
      break;
  }

  // Taken before anything else: a flood beyond the process's service calls
  // is refused here, without a call and without a connection.
  Slot slot = take_service_call(id, source, username);
  // take_service_call has already ended the entry and rejected its requests.
  if (!slot)
    co_return;
  log_.debug("zolmar.userHasXSecondToFinish2fa",
             {{"username", username}, {"x", auth_timeout_.count()}});
  // Armed before the connection is opened, so the time spent connecting counts: with a time-out of
  // 60 seconds, a connect of 5 leaves the user 55.
  arm_timeout(id);

  // The opening is awaited, so the loop keeps serving other requests while a
  // slow or unreachable service is being connected; concurrent starts wait
  // for the same attempt.
  bool connect_failed = false;
  std::optional<platform::TransportFailure> reason;
  std::string error;
  try {
    co_await connect();
  } catch (...) {
    connect_failed = true;
    // The reason and the text can be read only while the exception is being handled, so they are
    // copied here for handle_failure, which runs after the catch block.
    reason = current_failure_reason();
    error = platform::current_message();
    log_.error_flat("Error occurred while connecting to the Zolmar socket. " +
                    platform::current_kind_name() + ": " + error);
  }
  if (connect_failed) {
    handle_failure(id, username, reason, error);
    co_return;
  }
  if (!pending_.find(id)) {
    // Ended while the connection was being opened.
    co_return;
  }
  // Spawned, not awaited: the caller's request handling ends here, and a
  // failure of the calls must never reach it as a failure of its source.
  spawn(id, perform_2fa(id, transporter->request().client_ip(), append_mode, std::move(slot)));
}

// Returns a held slot, or ends the entry with a rejection and returns null. A caller that gets
// null has nothing left to answer and must simply stop.
ZolmarAuthenticator::Slot ZolmarAuthenticator::take_service_call(Id id, const std::string& source,
                                                                 const std::string& username) {
  auto slot = std::make_shared<ServiceCallSlots::Slot>(slots_->try_acquire());
  if (*slot)
    return slot;
  log_.limited(LogLevel::warning, source, "limitReached",
               {{"limit", MAX_SERVICE_CALLS},
                {"value", static_cast<std::int64_t>(slots_->limit())},
                {"username", username}});
  end_rejected(id, SecondFactorResult::limit_reached, AnswerReason::limit_reached);
  return nullptr;
}

// The completion handler's self keeps this object alive until the call is over, which the spawned
// member coroutines rely on, as they hold only a bare this.
void ZolmarAuthenticator::spawn(Id id, boost::asio::awaitable<void> call) {
  boost::asio::co_spawn(
      loop_, std::move(call), [self = shared_from_this(), id](const std::exception_ptr& error) {
        // No error means the coroutine ran to its end: it has ended the entry itself, found it
        // already ended, or left it for an event or the time-out.
        if (!error)
          return;
        // A failure of our own: the pending authentication
        // still ends once, and never in the fail mode.
        try {
          // Rethrown because current_kind_name and current_message take no argument and describe
          // the exception being handled.
          std::rethrow_exception(error);
        } catch (...) {
          self->log_.error_flat("Unexpected error during Zolmar 2fa. " +
                                platform::current_kind_name() + ": " + platform::current_message());
        }
        self->end_rejected(id, SecondFactorResult::service_error, AnswerReason::internal_error);
      });
}

std::chrono::seconds ZolmarAuthenticator::can_start_2fa_in(const std::string& username) {
  return pending_.can_start_2fa_in(username, now());
}

void ZolmarAuthenticator::disconnect() {
  ZolmarEventsSubscriber::disconnect();
}

std::size_t ZolmarAuthenticator::pending_count() const {
  return pending_.pending_count();
}

std::size_t ZolmarAuthenticator::blocker_count() const {
  return pending_.blocker_count();
}

// Runs the service calls of one entry. slot is never read: as a parameter it lives in the
// coroutine frame and so keeps the service call taken until the run is over. With a method other
// than totp the run normally finishes while the entry is still pending, and an event or the
// time-out ends it later.
boost::asio::awaitable<void> ZolmarAuthenticator::perform_2fa(Id id, std::string client_ip,
                                                              AppendMode append_mode,
                                                              [[maybe_unused]] Slot slot) {
  // The run starts on a later turn of the loop than authenticate's own check, so the entry may be
  // gone by now. The time passed in becomes the new start, so the duration measured at the end
  // leaves out the opening of the connection.
  const UserAuthentication* started = pending_.begin_run(id, now());
  if (!started)
    co_return;
  // Copied, because started points into the table and the entry can be removed during any co_await
  // below.
  const UserEmail user_email = started->user_email;
  const std::string username = started->username;
  log_.info("zolmar.started2fa", {{"username", username}});
  try {
    auto [tid, init_methods] = co_await zolmar_client_->do_init(user_email, username, client_ip);
    log_.info("zolmar.tid", {{"tid", tid}});
    if (!pending_.set_tid(id, tid)) {
      // Answered meanwhile (time-out, closed connection): ask for no method.
      co_return;
    }
    const auto& method = append_mode.method();
    // A request that names no method compares unequal to totp and subscribes too. Only a totp code
    // gets its outcome from confirm_code below instead of an event. Subscribing comes before the
    // method is asked for, so that a user who reacts at once is not missed, and after set_tid,
    // because events find their entry by the transaction ID.
    if (method != AuthMethod::totp) {
      subscribe(tid);
    }
    if (method) {
      log_.info("zolmar.appendModeDetected", {{"method", to_string(*method)}});
      co_await zolmar_client_->do_method_single(username, tid, *method, init_methods);
      // Reached only when the service took the request for the method: a call that throws leaves
      // no method recorded.
      pending_.set_method(id, *method);
      if (*method == AuthMethod::totp) {
        // A missing code is sent as an empty text, which leaves the verdict to the service.
        if (co_await zolmar_client_->confirm_code(tid, append_mode.code().value_or(""))) {
          log_.info("zolmar.accessGrantedForUser", {{"username", username}});
          end_accepted(id, SecondFactorResult::confirmed, AnswerReason::second_factor_confirmed);
        } else {
          log_.info("zolmar.userProvidedInvalidVeriCode", {{"username", username}});
          end_rejected(id, SecondFactorResult::denied, AnswerReason::code_rejected);
        }
      }
      // For the other methods the entry stays pending, while the slot is freed with this frame.
      co_return;
    }
    if (auto asked = co_await zolmar_client_->do_method_config_order(username, tid, init_methods))
      pending_.set_method(id, *asked);
  } catch (const ZolmarUserBypassedException&) {
    log_.info("zolmar.userBypassed", {{"username", username}});
    end_accepted(id, SecondFactorResult::bypassed, AnswerReason::bypassed);
  } catch (const ZolmarUserDeniedException&) {
    log_.info("zolmar.accessDeniedForUser", {{"username", username}});
    end_rejected(id, SecondFactorResult::denied, AnswerReason::second_factor_denied);
  } catch (const ZolmarException& error) {
    log_.error_flat(error.message_with_class_name());
    end_rejected(id, SecondFactorResult::service_error, AnswerReason::service_failure);
  } catch (const std::exception& error) {
    // The static type is std::exception, so the transport's reason has to be looked for in the
    // runtime type. With a reason the failure goes to handle_failure, where the fail mode may let
    // the user in; without one it is rejected as an internal error.
    if (const auto* failure = dynamic_cast<const platform::TransportFailureReason*>(&error)) {
      if (failure->reason() == platform::TransportFailure::unreachable) {
        log_.error_flat(std::string("Connection error occurred while connecting to Zolmar API: ") +
                        error.what());
      }
      handle_failure(id, username, failure->reason(), error.what());
    } else {
      log_.error_flat("Unexpected error during Zolmar 2fa. " + platform::kind_name(error) + ": " +
                      error.what());
      end_rejected(id, SecondFactorResult::service_error, AnswerReason::internal_error);
    }
  } catch (...) {
    log_.error_flat("Unexpected error during Zolmar 2fa. " + platform::current_kind_name() + ": " +
                    platform::current_message());
    end_rejected(id, SecondFactorResult::service_error, AnswerReason::internal_error);
  }
}

// Ends an entry whose connection or service call failed in transport. Only the bypass verdict
// accepts; the other three log in their own words and share the rejection at the end. The log line
// is written before the entry is looked up, so it appears even when the entry has already ended
// and the end call does nothing.
void ZolmarAuthenticator::handle_failure(Id id, const std::string& username,
                                         std::optional<platform::TransportFailure> reason,
                                         const std::string& error) {
  const PendingAuthentications::FailureAnswer verdict = pending_.failure_answer(reason);
  switch (verdict) {
    case PendingAuthentications::FailureAnswer::bypass:
      log_.warning("zolmar.cannotConnectWithApiUserBypassed", {{"username", username}});
      end_accepted(id, SecondFactorResult::service_unreachable, AnswerReason::service_unreachable);
      return;
    case PendingAuthentications::FailureAnswer::deny:
      log_.error("zolmar.cannotConnectWithApiUserDenied", {{"username", username}});
      break;
    case PendingAuthentications::FailureAnswer::reject_identity:
      log_.error_flat("Cannot verify the identity of the Zolmar API: " + error +
                      ". Access denied for user: " + username + ".");
      break;
    case PendingAuthentications::FailureAnswer::reject:
      log_.error_flat("Zolmar API call failed (" +
                      std::string(reason ? platform::to_string(*reason) : "unknown cause") +
                      "): " + error + ". Access denied for user: " + username + ".");
      break;
  }
  // The fail mode's deny says the service is unreachable; a failure that
  // takes no fail mode says the service could not be used.
  if (verdict == PendingAuthentications::FailureAnswer::deny)
    end_rejected(id, SecondFactorResult::service_unreachable, AnswerReason::service_unreachable);
  else
    end_rejected(id, SecondFactorResult::service_error, AnswerReason::service_failure);
}

void ZolmarAuthenticator::handle_exceeded_auth_timeout(Id id) {
  // This timer has fired, so its handle goes first; cancel_timeout, called from take, then finds
  // none and cancels nothing.
  timeouts_.erase(id);
  auto ended = take(id, SecondFactorResult::timed_out);
  if (!ended)
    return;
  log_.info("zolmar.2faNotPerformedInTime", {{"username", ended->username}});
  answer_reject(*ended, AnswerReason::second_factor_timed_out);
}

// Does nothing when the entry has already ended. If the time-out comes just before a confirmation,
// take hands the entry to the time-out, and the accept that follows finds none, so the requests
// get one answer.
void ZolmarAuthenticator::end_accepted(Id id, SecondFactorResult result, AnswerReason why) {
  if (auto ended = take(id, result))
    answer_accept(*ended, why);
}

void ZolmarAuthenticator::end_rejected(Id id, SecondFactorResult result, AnswerReason why) {
  if (auto ended = take(id, result))
    answer_reject(*ended, why);
}

std::optional<UserAuthentication> ZolmarAuthenticator::take(Id id, SecondFactorResult result) {
  // One reading of the clock serves both the table and the metric. A run begun at 100 s and ended
  // at 112 s is recorded as 12 s.
  const Time ending = now();
  // The entry leaves the table before its timer is cancelled or an answer is sent, so whatever
  // runs during those steps can no longer end it a second time.
  std::optional<UserAuthentication> ended = pending_.end(id, ending);
  if (ended) {
    cancel_timeout(id);
    metrics_->second_factor_ended(result, ended->time_since_started_at(ending));
  }
  return ended;
}

void ZolmarAuthenticator::answer_accept(const UserAuthentication& authentication,
                                        AnswerReason why) {
  answer_each(authentication,
              [why](RadiusTransporter& transporter) { transporter.send_accept_response(why); });
}

void ZolmarAuthenticator::answer_reject(const UserAuthentication& authentication,
                                        AnswerReason why) {
  answer_each(authentication,
              [why](RadiusTransporter& transporter) { transporter.send_reject_response(why); });
}

template <class Send>
void ZolmarAuthenticator::answer_each(const UserAuthentication& authentication, Send send) {
  for (const auto& transporter : authentication.radius_transporters) {
    // The try stands inside the loop so that one request whose answer fails does not keep the
    // others from getting theirs.
    try {
      transporter->note_email(authentication.user_email);
      transporter->note_second_factor(authentication.method, authentication.tid);
      send(*transporter);
    } catch (...) {
      log_.error_flat("Cannot send the answer to user " + authentication.username + ". " +
                      platform::current_kind_name() + ": " + platform::current_message());
    }
  }
}

void ZolmarAuthenticator::arm_timeout(Id id) {
  // Held weakly, so an armed timer does not keep the object alive, and one that fires after its
  // end does nothing.
  std::weak_ptr<ZolmarAuthenticator> weak = weak_from_this();
  timeouts_[id] = timers_->call_later(auth_timeout_, [weak, id] {
    if (auto coordinator = weak.lock())
      coordinator->handle_exceeded_auth_timeout(id);
  });
}

void ZolmarAuthenticator::cancel_timeout(Id id) {
  // An id without a timer is left alone: it may have fired, or been cancelled when the
  // confirmation came.
  auto timer = timeouts_.find(id);
  if (timer == timeouts_.end())
    return;
  if (timer->second && timer->second->active())
    timer->second->cancel();
  timeouts_.erase(timer);
}

void ZolmarAuthenticator::on_connect() {
  log_.debug("zolmar.connectionEstablished");
  metrics_->events_connected(true);
}

void ZolmarAuthenticator::on_disconnect() {
  log_.debug("zolmar.connectionClosed");
  metrics_->events_connected(false);
  const Time ending = now();
  // drop_all empties the table and hands the entries over by value, so a coroutine that resumes
  // later finds its entry gone. As take is not involved, the loop cancels each timer and counts
  // each ending itself. The requests are rejected whatever the fail mode is.
  const std::vector<UserAuthentication> dropped = pending_.drop_all();
  for (const auto& authentication : dropped) {
    cancel_timeout(authentication.id);
    metrics_->second_factor_ended(SecondFactorResult::service_unreachable,
                                  authentication.time_since_started_at(ending));
    answer_reject(authentication, AnswerReason::connection_terminated);
  }
}

// Finds the entry an event belongs to and runs found on it. An event with no matching entry is
// logged only, at info level just when it has a transaction ID and unknown_key is given.
template <class Found>
void ZolmarAuthenticator::handle_transaction_event(std::string_view event,
                                                   const std::string& content, Found&& found,
                                                   const char* unknown_key) {
  const std::string tid = parse_tid(content);
  const std::optional<Id> id = pending_.find_by_tid(tid);
  if (id) {
    found(*id, tid);
  } else {
    log_.debug_flat("Ignoring " + std::string(event) + " for transaction ID '" + tid +
                    "': no pending authentication has it.");
    if (!tid.empty() && unknown_key != nullptr)
      log_.info(unknown_key);
  }
  // Done for known and unknown transactions alike, and after found, which may have removed the
  // entry; tid is a local copy and still valid.
  if (!tid.empty())
    unsubscribe(tid);
}

void ZolmarAuthenticator::on_transaction_confirmed(const std::string& content,
                                                   const nlohmann::json&) {
  handle_transaction_event(
      "transactionConfirmed", content,
      [this](Id id, const std::string& tid) {
        // Moves the entry to its confirming stage. A repeated event gets false here, so one
        // confirmation is not checked twice.
        if (!pending_.begin_confirmation(id)) {
          log_.debug_flat("Ignoring transactionConfirmed for transaction ID '" + tid +
                          "': its confirmation is being checked already.");
          return;
        }
        const UserAuthentication* authentication = pending_.find(id);
        // Both texts are copied because take_service_call takes them by reference and may end the
        // entry they would otherwise point into.
        const std::string username = authentication->username;
        const std::string source =
            authentication->radius_transporters.front()->request().source().host;
        // The user acted in time, so the time-out no longer applies. Each way on from here must
        // therefore end the entry itself, or its requests would wait without a limit.
        cancel_timeout(id);
        // Never accepted without the check, and never queued for a slot: a
        // confirmation that finds every service call taken is refused (the
        // user may log in again three seconds later).
        Slot slot = take_service_call(id, source, username);
        if (!slot)
          return;
        // Spawned: the events connection goes on reading (and answering its
        // heartbeat) while the service checks the confirmation.
        spawn(id, verify_confirmation(id, tid, std::move(slot)));
      },
      "zolmar.unknownUserAccepted2fa");
}

// Checks a confirmation in two steps: the transaction ID is exchanged for an access token, and the
// token for the credentials, which must name the waiting user. slot is held in the frame until
// both calls are over.
boost::asio::awaitable<void> ZolmarAuthenticator::verify_confirmation(Id id, std::string tid,
                                                                      [[maybe_unused]] Slot slot) {
  // The entry may have ended between the spawn and this first step, for example when the events
  // connection closed.
  const UserAuthentication* authentication = pending_.find(id);
  if (!authentication)
    co_return;
  const std::string username = authentication->username;
  const UserEmail user_email = authentication->user_email;
  // The one way out for a failed check, transport failures included. It does not ask the fail
  // mode, so a service that cannot be reached at this point means a rejection, unlike in
  // perform_2fa.
  auto refuse = [&](const std::string& why) {
    log_.error_flat("Cannot handle transaction_confirmed for user: " + username +
                    ", error was: " + why);
    end_rejected(id, SecondFactorResult::service_error, AnswerReason::service_failure);
  };
  try {
    std::string token = co_await zolmar_client_->verify(tid);
    if (token.empty()) {
      refuse("the service returned an empty access token");
      co_return;
    }
    auto credentials = co_await zolmar_client_->credentials(token);
    if (credentials.empty()) {
      refuse("the service returned empty credentials");
      co_return;
    }
    // at throws when the member is missing, and the handler below turns that into a refusal.
    const auto& result = credentials.at("result");
    if (auto mismatch = credentials_mismatch(result, username, user_email)) {
      refuse(*mismatch);
      co_return;
    }
    std::string email_text;
    // result is an object here, since credentials_mismatch reports a mismatch for anything else.
    // An e-mail that is not a text is logged in its JSON form instead of failing the login.
    if (auto email = result.find("email"); email != result.end())
      email_text = email->is_string() ? email->get<std::string>() : result_text(*email);
    log_.info("zolmar.userConfirmed2faAccessGranted",
              {{"username", username}, {"email", email_text}});
    // In mode nocred no source gave an e-mail: the service's is the one the
    // login records show.
    if (const UserAuthentication* confirmed = pending_.find(id); confirmed && !email_text.empty()) {
      for (const auto& transporter : confirmed->radius_transporters)
        transporter->note_email(email_text);
    }
    end_accepted(id, SecondFactorResult::confirmed, AnswerReason::second_factor_confirmed);
  } catch (const std::exception& error) {
    refuse(error.what());
  } catch (...) {
    refuse(platform::current_kind_name());
  }
}

void ZolmarAuthenticator::on_transaction_denied(const std::string& content, const nlohmann::json&) {
  handle_transaction_event(
      "transactionDenied", content,
      [this](Id id, const std::string&) {
        // A denial is taken at the event's word, with no service call and no slot, because it can
        // only refuse access. take also cancels the time-out.
        auto ended = take(id, SecondFactorResult::denied);
        if (!ended)
          return;
        log_.info("zolmar.userDenied2fa", {{"username", ended->username}});
        answer_reject(*ended, AnswerReason::second_factor_denied);
      },
      "zolmar.unknownUserDenied2fa");
}

// Counted and answered like our own time-out; whichever comes first takes the entry. The null key
// keeps an expiry of an unknown transaction out of the info log.
void ZolmarAuthenticator::on_transaction_expired(const std::string& content,
                                                 const nlohmann::json&) {
  handle_transaction_event(
      "transactionExpired", content,
      [this](Id id, const std::string&) {
        auto ended = take(id, SecondFactorResult::timed_out);
        if (!ended)
          return;
        log_.info("zolmar.transactionExpired", {{"username", ended->username}});
        answer_reject(*ended, AnswerReason::second_factor_timed_out);
      },
      nullptr);
}

}  // namespace zolmar
