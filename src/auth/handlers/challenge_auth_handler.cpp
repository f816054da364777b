#include "auth/handlers/challenge_auth_handler.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/exceptions.hpp"
#include "common/primary_auth_exceptions.hpp"
#include "platform/named_error.hpp"
#include "radius/radius_transporter.hpp"

namespace zolmar {

namespace {

constexpr std::size_t STATE_RANDOM_BYTES = 15;

std::array<unsigned char, STATE_RANDOM_BYTES> secure_random_bytes() {
  std::array<unsigned char, STATE_RANDOM_BYTES> bytes{};
  std::size_t filled = 0;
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

ChallengeAuthHandler::ChallengeAuthHandler(
    PrimaryAuthenticators primary_authenticators,
    std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator, std::string server_name,
    std::shared_ptr<platform::TimerFactory> timer_factory)
    : AbstractAuthHandler("zolmar.src.auth.handlers.challenge_auth_handler", std::move(server_name),
                          std::move(primary_authenticators)),
      zolmar_authenticator_(std::move(zolmar_authenticator)),
      timer_factory_(std::move(timer_factory)) {}

std::string ChallengeAuthHandler::generate_state_id() const {
  for (;;) {
    const auto bytes = secure_random_bytes();
    // Base64 of 15 bytes: exactly 20 characters, no padding.
    std::array<unsigned char, 21> encoded{};
    const int length = EVP_EncodeBlock(encoded.data(), bytes.data(), bytes.size());
    std::string state(reinterpret_cast<const char*>(encoded.data()),
                      static_cast<std::size_t>(length));
    if (!states_.contains(state))
      return state;
  }
}

void ChallengeAuthHandler::delete_state(const std::string& state_id) {
  states_.erase(state_id);
}

boost::asio::awaitable<void> ChallengeAuthHandler::authenticate(
    std::shared_ptr<RadiusTransporter> transporter) {
  const auto state = transporter->request().state();
  if (state && !state->empty()) {
    co_await second_exchange(std::move(transporter), *state);
  } else {
    co_await first_exchange(std::move(transporter));
  }
}

boost::asio::awaitable<void> ChallengeAuthHandler::second_exchange(
    std::shared_ptr<RadiusTransporter> transporter, const std::string& state) {
  auto entry = states_.find(state);
  if (entry == states_.end()) {
    log_.warning("invalidChallengeState",
                 {{"username", transporter->request().username().value_or("")}});
    transporter->send_reject_response();
    co_return;
  }
  const auto append_mode = AppendMode::from_method(transporter->request().password());
  const UserEmail email = entry->second.email;
  // Used up before the coordinator runs: the coordinator may wait for the
  // events connection, and a State presented again meanwhile must not lead
  // to a second hand-over.
  delete_state(state);
  co_await zolmar_authenticator_->authenticate(email, transporter, append_mode);
}

boost::asio::awaitable<void> ChallengeAuthHandler::first_exchange(
    std::shared_ptr<RadiusTransporter> transporter) {
  const std::string username = transporter->request().username().value_or("");
  UserEmail email;
  try {
    email = co_await primary_auth(username, transporter->request().password());
  } catch (const PrimaryAuthException&) {
    transporter->send_reject_response();
    co_return;
  } catch (const ConnectionError&) {
    transporter->send_reject_response();
    co_return;
  } catch (...) {
    log_.error_flat("Unexpected error during 1fa. " + platform::current_kind_name() + ": " +
                    platform::current_message());
    transporter->send_reject_response();
    co_return;
  }
  const std::string state = generate_state_id();
  states_.emplace(state, StateDetails{std::move(email)});
  timer_factory_->call_later(STATE_LIFETIME, [weak = weak_from_this(), state] {
    if (auto self = weak.lock())
      self->delete_state(state);
  });
  log_.debug("sendingChallengeResponseBack", {{"username", username}});
  transporter->send_challenge_response({}, state);
}

void ChallengeAuthHandler::on_protocol_stop() {
  zolmar_authenticator_->disconnect();
}

}  // namespace zolmar
