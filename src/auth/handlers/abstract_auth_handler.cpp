/*
 * Runs the first factor of a login and passes accepted users on to the second-factor coordinator.
 * A request must carry a credential, then get a place under the limit on primary checks, and only
 * then are the sources asked, in their configured order. Both entry points share one fallback
 * loop, which moves to the next source only after a connection failure. They differ in what
 * follows: one just returns the outcome to its caller, the other answers refusals through the
 * transporter itself.
 */
#include "auth/handlers/abstract_auth_handler.hpp"

#include <stdexcept>

#include "common/connection_failure.hpp"
#include "radius/radius_transporter.hpp"

namespace zolmar {

HandlerLimits HandlerLimits::of(const ServerConfig& server) {
  return {.max_primary_checks = static_cast<std::size_t>(server.max_primary_checks),
          .max_challenge_states = static_cast<std::size_t>(server.max_challenge_states),
          .max_challenge_states_per_user =
              static_cast<std::size_t>(server.max_challenge_states_per_user)};
}

AbstractAuthHandler::AbstractAuthHandler(std::string name, std::string server_name,
                                         PrimaryAuthenticators primary_authenticators,
                                         std::size_t max_primary_checks)
    : log_(std::move(name), std::move(server_name)),
      primary_authenticators_(std::move(primary_authenticators)),
      primary_checks_(max_primary_checks) {}

// Gives an empty optional when the limit is reached, after a rate-limited warning keyed by the
// client's host. Answering the request is left to the caller.
std::optional<PrimaryCheckLimit::Place> AbstractAuthHandler::enter_primary_check(
    const RadiusRequest& request) {
  auto place = primary_checks_.enter();
  if (!place) {
    log_.limited(LogLevel::warning, request.source().host, "limitReached",
                 {{"limit", "MAX_PRIMARY_CHECKS"},
                  {"value", primary_checks_.limit()},
                  {"username", request.username().value_or("")}});
  }
  return place;
}

// When User-Password is present it alone decides: a request with an empty password and a State
// attribute still returns false.
bool AbstractAuthHandler::carries_credential(const RadiusRequest& request,
                                             const AppendMode& append_mode) {
  if (request.contains("User-Password"))
    return !append_mode.password().empty();
  return request.contains("CHAP-Password") || request.contains("State");
}

void AbstractAuthHandler::log_without_password(const RadiusRequest& request) const {
  log_.limited(LogLevel::info, request.source().host, "emptyUserPassword",
               {{"username", request.username().value_or("")}});
}

void AbstractAuthHandler::answer_refusal(RadiusTransporter& transporter, PrimaryRefusal refusal) {
  transporter.send_reject_response(answer_reason(refusal));
}

namespace {

// A source's answer decided before the source is asked.
boost::asio::awaitable<SourceAnswer> decided(SourceAnswer answer) {
  // The step passed to the fallback loop must return an awaitable; this wraps a ready answer as
  // one.
  co_return answer;
}

}  // namespace

boost::asio::awaitable<PrimaryOutcome<UserEmail>> AbstractAuthHandler::primary_auth(
    RadiusTransporter& transporter, std::string username, std::string password) {
  // The lambda may refer to username and password because, as by-value parameters, they live in
  // this coroutine's frame until it ends, across each source tried.
  co_return co_await authenticate_with_backup_template_fn<PrimaryOutcome<UserEmail>>(
      transporter, [&username, &password](AbstractAuthenticator& source) {
        return source.authenticate(username, password);
      });
}

boost::asio::awaitable<void> AbstractAuthHandler::primary_auth_with_2fa(
    std::shared_ptr<RadiusTransporter> transporter, AppendMode append_mode,
    SecondFactorCoordinator& coordinator) {
  const RadiusRequest& request = transporter->request();
  if (!carries_credential(request, append_mode)) {
    log_without_password(request);
    answer_refusal(*transporter, PrimaryRefusal::check_refused);
    co_return;
  }
  const bool whole_request_only = !request.contains("User-Password");
  // Taken after the credential test, so a request without a password uses up no place.
  const auto place = enter_primary_check(request);
  if (!place) {
    answer_refusal(*transporter, PrimaryRefusal::check_limit_reached);
    co_return;
  }
  SourceAnswer answer = co_await authenticate_with_backup_template_fn<SourceAnswer>(
      *transporter,
      [this, &request, &append_mode, whole_request_only](AbstractAuthenticator& source) {
        // Without User-Password there is no password to check, only a request to forward.
        // Rejecting here counts as a completed step, so the loop ends at this source: if the first
        // source cannot forward and the second can, the second is not asked.
        if (whole_request_only && !source.forwards_requests()) {
          log_without_password(request);
          return decided(SourceAnswer::reject(PrimaryRefusal::check_refused));
        }
        return source.answer(request, append_mode.password());
      });
  // Only an accepted user goes on: a forwarded request gets the upstream
  // reply as it came, a refused password our own Access-Reject.
  if (answer.verdict != SourceAnswer::Verdict::accepted) {
    if (answer.reply)
      transporter->send_response(std::move(*answer.reply), answer.reason);
    else
      transporter->send_reject_response(answer.reason);
    co_return;
  }
  for (auto& [name, values] : answer.accept_attrs)
    transporter->set_accept_attr(name, std::move(values));
  transporter->note_email(answer.email);
  // The transporter, the e-mail and the append mode are moved from here, so the accept attributes
  // and the e-mail note must be set before this call.
  co_await coordinator.authenticate(std::move(answer.email), std::move(transporter),
                                    std::move(append_mode));
}

// Returns the first result a source completes with, whatever its verdict, so a refusal by one
// source is never retried at the next. The source is noted on the transporter only once its step
// has completed.
template <typename T>
boost::asio::awaitable<T> AbstractAuthHandler::authenticate_with_backup_template_fn(
    RadiusTransporter& transporter,
    std::function<boost::asio::awaitable<T>(AbstractAuthenticator&)> step) {
  if (primary_authenticators_.empty()) {
    throw std::logic_error("No authentication source is configured for this server");
  }
  std::size_t failures = 0;
  for (const auto& [name, source] : primary_authenticators_) {
    if (failures > 0)
      log_.warning("tryingNextAuthSource", {{"auth_source", name}});
    try {
      T judged = co_await step(*source);
      transporter.note_source(name);
      co_return judged;
    } catch (const std::exception& error) {
      // Errors other than connection failures end the chain at once, even when more sources
      // remain.
      if (!is_connection_failure(error))
        throw;
      log_.warning("cannotConnectToAuthSource", {{"auth_source", name}, {"error", error.what()}});
      // With two unreachable sources, the first failure makes the count 1 and the loop goes on;
      // the second makes it 2, and that source's own exception reaches the caller.
      if (++failures == primary_authenticators_.size())
        throw;
    }
  }
  // Not reached: the last source either completed or rethrew.
  throw std::logic_error("Authentication source chain ended without a result");
}

// The template's body is in this source file, so code elsewhere can link only against the result
// types instantiated here; a new one needs its own instantiation.
template boost::asio::awaitable<PrimaryOutcome<UserEmail>>
AbstractAuthHandler::authenticate_with_backup_template_fn<PrimaryOutcome<UserEmail>>(
    RadiusTransporter&,
    std::function<boost::asio::awaitable<PrimaryOutcome<UserEmail>>(AbstractAuthenticator&)>);
template boost::asio::awaitable<SourceAnswer>
AbstractAuthHandler::authenticate_with_backup_template_fn<SourceAnswer>(
    RadiusTransporter&,
    std::function<boost::asio::awaitable<SourceAnswer>(AbstractAuthenticator&)>);

}  // namespace zolmar
