#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/sources/abstract_authenticator.hpp"
#include "common/exceptions.hpp"
#include "common/primary_auth_exceptions.hpp"
#include "platform/connect_attempt_error.hpp"
#include "radius/radius_test_support.hpp"
#include "radius/radius_transporter.hpp"
#include "second_factor/second_factor_coordinator.hpp"

namespace zolmar::testing {

inline constexpr const char* SECRET = "secret";

// Records what the handlers hand to the second factor.
class FakeCoordinator : public SecondFactorCoordinator {
 public:
  struct Call {
    UserEmail email;
    std::string username;
    std::optional<AuthMethod> method;
    std::optional<std::string> code;
  };

  boost::asio::awaitable<void> authenticate(UserEmail email,
                                            std::shared_ptr<RadiusTransporter> transporter,
                                            AppendMode append_mode) override {
    calls.push_back({std::move(email), transporter->request().username().value_or(""),
                     append_mode.method(), append_mode.code()});
    co_return;
  }
  std::int64_t can_start_2fa_in(const std::string&) override { return wait; }
  void disconnect() override { ++disconnects; }

  std::vector<Call> calls;
  std::int64_t wait = 0;
  int disconnects = 0;
};

enum class Outcome { Accept, WrongPassword, Unreachable, Refused, Broken };

// A primary source with a scripted outcome; on success with 2fa it hands the
// user to the coordinator like the real sources. Every call is recorded in
// `passwords`, also those of forwarded requests (with the empty text). With
// `hold` set, each call waits on the loop until release() before its outcome,
// as a directory connection does while the directory answers.
class FakeSource : public AbstractAuthenticator {
 public:
  FakeSource(Outcome outcome, std::shared_ptr<FakeCoordinator> coordinator,
             UserEmail email = std::string("alice@example.com"), bool forwards = false)
      : outcome(outcome),
        email(std::move(email)),
        coordinator(std::move(coordinator)),
        forwards(forwards) {}

  bool forwards_requests() const override { return forwards; }

  void release() {
    for (auto& gate : gates)
      gate->cancel();
    gates.clear();
  }

  boost::asio::awaitable<UserEmail> authenticate(std::string, std::string password) override {
    passwords.push_back(password);
    if (hold) {
      auto gate = std::make_shared<boost::asio::steady_timer>(
          co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
      gates.push_back(gate);
      co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    switch (outcome) {
      case Outcome::Accept:
        break;
      case Outcome::WrongPassword:
        throw InvalidCredentialsException();
      case Outcome::Unreachable:
        throw ConnectionError("LDAP: Connection failed due to exceeded timeout.");
      case Outcome::Refused:
        throw platform::ConnectAttemptError(platform::ConnectFailure::kRefused,
                                            "Connection refused (127.0.0.1:3890)");
      case Outcome::Broken:
        throw std::runtime_error("service account may not bind");
    }
    co_return email;
  }

  boost::asio::awaitable<void> authenticate_with_2fa(std::shared_ptr<RadiusTransporter> transporter,
                                                     AppendMode append_mode) override {
    auto found = co_await authenticate(transporter->request().username().value_or(""),
                                       append_mode.password());
    co_await coordinator->authenticate(found, transporter, append_mode);
  }

  Outcome outcome;
  UserEmail email;
  std::shared_ptr<FakeCoordinator> coordinator;
  bool forwards;
  bool hold = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> gates;
  std::vector<std::string> passwords;
};

// Runs a coroutine to its end on a private io_context; rethrows its failure.
template <typename T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, auto... value) {
    failure = error;
    if constexpr (sizeof...(value) > 0)
      result.emplace(std::move(value)...);
  });
  io.run();
  if (failure)
    std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

// A request and the replies sent to it.
struct Exchange {
  std::shared_ptr<RecordingTransport> replies = std::make_shared<RecordingTransport>();
  std::shared_ptr<RadiusTransporter> transporter;

  Exchange(const std::string& username, const std::string& password,
           std::optional<std::string> state = std::nullopt,
           const std::string& client_address = "10.0.0.5") {
    auto packet = access_request(SECRET, username, password);
    if (state)
      packet.add("State", *state);
    transporter = std::make_shared<RadiusTransporter>(
        1, RadiusRequest(std::move(packet), {client_address, 1000}, ""), replies, "");
  }

  explicit Exchange(platform::radius::Packet packet) {
    transporter = std::make_shared<RadiusTransporter>(
        1, RadiusRequest(std::move(packet), {"10.0.0.5", 1000}, ""), replies, "");
  }

  // Codes of the replies, in order.
  std::vector<int> codes() const {
    std::vector<int> out;
    for (auto& sent : replies->sent())
      out.push_back(static_cast<unsigned char>(sent.datagram[0]));
    return out;
  }

  platform::radius::Packet reply(std::size_t i = 0) const {
    return platform::radius::decode(replies->sent().at(i).datagram, SECRET, test_dictionary());
  }
};

}  // namespace zolmar::testing
