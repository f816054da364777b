/*
 * Runs a login as two RADIUS exchanges joined by a State. The first checks the password through
 * the inherited source chain, stores the e-mail found under a fresh State and sends that State out
 * with the challenge. The second takes the State out of the store and hands the stored e-mail to
 * the coordinator, with the method read from the password field. Nothing but the store links the
 * two exchanges, so the primary sources are not asked again in the second.
 */
#include "auth/handlers/challenge_auth_handler.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/exceptions.hpp"
#include "common/state_store_error.hpp"
#include "platform/named_error.hpp"
#include "radius/radius_transporter.hpp"

namespace zolmar {

namespace {

// A multiple of three, so Base64 turns the bytes into whole groups of four characters: 15 / 3 * 4
// = 20.
constexpr std::size_t STATE_RANDOM_BYTES = 15;

std::array<unsigned char, STATE_RANDOM_BYTES> secure_random_bytes() {
  std::array<unsigned char, STATE_RANDOM_BYTES> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from what is already filled. Any other error throws, so a partly filled array is
  // never returned.
  while (filled < bytes.size()) {
    const auto n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

// The member order matters: memory_states_ is declared before states_, so it tests the `states`
// argument before that is moved from. When a store is passed in, no memory store is made and
// `clock` goes unused. Otherwise both members point to the same memory store.
ChallengeAuthHandler::ChallengeAuthHandler(
    PrimaryAuthenticators primary_authenticators,
    std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator, std::string server_name,
    std::string challenge_prompt, const HandlerLimits& limits, Clock clock,
    std::shared_ptr<ChallengeStateStore> states, std::shared_ptr<ServerMetrics> metrics)
    : AbstractAuthHandler("zolmar.src.auth.handlers.challenge_auth_handler", std::move(server_name),
                          std::move(primary_authenticators), limits.max_primary_checks),
      zolmar_authenticator_(std::move(zolmar_authenticator)),
      challenge_prompt_(std::move(challenge_prompt)),
      memory_states_(states ? nullptr
                            : std::make_shared<MemoryChallengeStateStore>(
                                  limits.max_challenge_states, limits.max_challenge_states_per_user,
                                  std::move(clock))),
      states_(states ? std::move(states) : memory_states_),
      metrics_(std::move(metrics)) {
  if (challenge_prompt_.empty())
    throw std::invalid_argument("A challenge needs a prompt");
  // The States this process holds; a shared store's are counted there.
  if (memory_states_) {
    // The callback holds a plain pointer, which does not keep the store alive; the destructor
    // therefore has to replace it.
    metrics_->read_challenge_states(
        [states = memory_states_.get()] { return static_cast<double>(states->live_states()); });
  }
}

ChallengeAuthHandler::~ChallengeAuthHandler() {
  // Runs before the members are destroyed, so the callback holding the pointer to the memory store
  // is replaced while that store still exists.
  metrics_->read_challenge_states({});
}

void ChallengeAuthHandler::log_store_failure(const RadiusRequest& request,
                                             const std::exception& error) const {
  log_.limited_flat(LogLevel::error, request.source().host, "stateStoreUnavailable",
                    std::string(error.what()) +
                        " Access denied for user: " + request.username().value_or("") + ".");
}

std::string ChallengeAuthHandler::generate_state_id() {
  const auto bytes = secure_random_bytes();
  // Base64 of 15 bytes: exactly 20 characters, no padding.
  std::array<unsigned char, 21> encoded{};
  // EVP_EncodeBlock also writes a terminating NUL, hence 21 bytes for 20 characters. The returned
  // length leaves the NUL out, and so does the string.
  const int length = EVP_EncodeBlock(encoded.data(), bytes.data(), bytes.size());
  return std::string(reinterpret_cast<const char*>(encoded.data()),
                     static_cast<std::size_t>(length));
}

// An empty State counts as none, the same test as in authenticate(), so a request admitted without
// a password always goes to the second exchange.
bool ChallengeAuthHandler::admits(const RadiusRequest& request) const {
  const auto state = request.state();
  if ((state && !state->empty()) || !request.password().empty())
    return true;
  log_without_password(request);
  return false;
}

boost::asio::awaitable<void> ChallengeAuthHandler::authenticate(
    std::shared_ptr<RadiusTransporter> transporter) {
  // A local copy that lives in this coroutine's frame: second_exchange takes it by reference and
  // may suspend, and this frame outlasts it because it awaits the call.
  const auto state = transporter->request().state();
  if (state && !state->empty()) {
    co_await second_exchange(std::move(transporter), *state);
  } else {
    co_await first_exchange(std::move(transporter));
  }
}

boost::asio::awaitable<void> ChallengeAuthHandler::second_exchange(
    std::shared_ptr<RadiusTransporter> transporter, const std::string& state) {
  const RadiusRequest& request = transporter->request();
  const std::string username = request.username().value_or("");
  // Used up before the coordinator runs, whoever presents it: the
  // coordinator may wait for the events connection, and a State presented
  // again meanwhile must not lead to a second hand-over.
  ChallengeStates::Taken taken{ChallengeStates::Verdict::unknown, std::nullopt};
  try {
    // Named first: a braced temporary inside a co_await expression is
    // miscompiled by GCC 12.
    ChallengeStates::Owner presenter{username, request.source().host};
    taken = co_await states_->consume(state, std::move(presenter));
  } catch (const StateStoreUnavailable& error) {
    log_store_failure(request, error);
    transporter->send_reject_response(AnswerReason::store_unavailable);
    co_return;
  }
  // A State that is unknown, expired or presented by another owner gets the same answer, so the
  // reply does not reveal whether the State was live.
  if (taken.verdict != ChallengeStates::Verdict::found) {
    log_.limited(LogLevel::warning, request.source().host, "invalidChallengeState",
                 {{"username", username}});
    transporter->send_reject_response(AnswerReason::invalid_state);
    co_return;
  }
  // In this exchange the password field carries the method or code, not the user's password.
  const auto append_mode = AppendMode::from_method(request.password());
  co_await zolmar_authenticator_->authenticate(std::move(taken.email), transporter, append_mode);
}

boost::asio::awaitable<std::optional<std::string>> ChallengeAuthHandler::issue_state(
    const RadiusRequest& request, UserEmail email) {
  const std::string username = request.username().value_or("");
  // Repeats only when the drawn value is already live; each other outcome returns. The e-mail is
  // passed as a copy each time because a further round may need it again.
  for (;;) {
    std::string state = generate_state_id();
    ChallengeStates::Owner owner{username, request.source().host};
    const auto issued = co_await states_->issue(state, std::move(owner), email);
    switch (issued) {
      case ChallengeStates::Issue::issued:
        co_return state;
      case ChallengeStates::Issue::issued_dropping_oldest:
        log_.limited(LogLevel::info, request.source().host, "oldestChallengeStateDropped",
                     {{"limit", "MAX_CHALLENGE_STATES_PER_USER"},
                      {"value", states_->max_states_per_user()},
                      {"username", username}});
        co_return state;
      case ChallengeStates::Issue::taken:
        continue;
      case ChallengeStates::Issue::server_limit:
        log_.limited(LogLevel::warning, request.source().host, "limitReached",
                     {{"limit", "MAX_CHALLENGE_STATES"},
                      {"value", states_->max_states()},
                      {"username", username}});
        co_return std::nullopt;
    }
  }
}

boost::asio::awaitable<void> ChallengeAuthHandler::first_exchange(
    std::shared_ptr<RadiusTransporter> transporter) {
  const RadiusRequest& request = transporter->request();
  const std::string username = request.username().value_or("");
  UserEmail email;
  try {
    const std::string password = request.password();
    if (password.empty()) {
      log_without_password(request);
      answer_refusal(*transporter, PrimaryRefusal::check_refused);
      co_return;
    }
    // The place lives until the end of the try block: it covers the whole run through the sources,
    // and is given up before a State is issued.
    const auto place = enter_primary_check(request);
    if (!place) {
      answer_refusal(*transporter, PrimaryRefusal::check_limit_reached);
      co_return;
    }
    PrimaryOutcome<UserEmail> checked = co_await primary_auth(*transporter, username, password);
    if (!checked) {
      answer_refusal(*transporter, checked.refusal());
      co_return;
    }
    email = std::move(checked).value();
    // Reached only after a source accepted the password; from here the e-mail is what the State
    // will stand for.
    transporter->note_email(email);
  } catch (const ConnectionError&) {
    // The chain lets a connection failure out only from its last source, so no source was left to
    // try.
    transporter->send_reject_response(AnswerReason::source_unreachable);
    co_return;
  } catch (...) {
    // Everything else that the check throws ends here, so the client still gets an answer and no
    // State is issued.
    log_.error_flat("Unexpected error during 1fa. " + platform::current_kind_name() + ": " +
                    platform::current_message());
    transporter->send_reject_response(AnswerReason::internal_error);
    co_return;
  }
  std::optional<std::string> state;
  try {
    state = co_await issue_state(request, std::move(email));
  } catch (const StateStoreUnavailable& error) {
    log_store_failure(request, error);
    transporter->send_reject_response(AnswerReason::store_unavailable);
    co_return;
  }
  // issue_state gives nothing only when the server's limit is reached, and has logged it already.
  // At the per-user limit a State is still issued.
  if (!state) {
    transporter->send_reject_response(AnswerReason::limit_reached);
    co_return;
  }
  log_.debug("sendingChallengeResponseBack", {{"username", username}});
  transporter->send_challenge_response(challenge_prompt_, *state);
}

void ChallengeAuthHandler::on_protocol_stop() {
  zolmar_authenticator_->disconnect();
}

}  // namespace zolmar
