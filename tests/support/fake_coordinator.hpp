#pragma once

// The second-factor coordinator as the tests of what comes before it see
// it: it records every hand-over and answers only when told to. Header-only.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/answer_reason.hpp"
#include "radius/radius_transporter.hpp"
#include "second_factor/second_factor_coordinator.hpp"
#include "support/gates.hpp"

namespace zolmar::testing {

// Records what the handlers hand to the second factor. With `hold` set, each
// hand-over waits on the loop until release(), as the coordinator does while
// it opens the events connection; with `accept` set, each is answered with
// Access-Accept. The records may be read from another thread than the
// loop's; the settings are set before the loop runs.
class FakeCoordinator : public SecondFactorCoordinator {
 public:
  struct Call {
    UserEmail email;
    std::string username;
    std::optional<AuthMethod> method;
    std::optional<std::string> code;
    // The request's NAS-IP-Address, "" when it has none.
    std::string nas_ip;
  };

  boost::asio::awaitable<void> authenticate(UserEmail email,
                                            std::shared_ptr<RadiusTransporter> transporter,
                                            AppendMode append_mode) override {
    const auto nas_ip = transporter->request().get_first_or_none("NAS-IP-Address");
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({std::move(email), transporter->request().username().value_or(""),
                        append_mode.method(), append_mode.code(), nas_ip ? nas_ip->text() : ""});
    }
    if (hold)
      co_await gates.wait();
    if (accept)
      transporter->send_accept_response(AnswerReason::second_factor_confirmed);
  }
  std::chrono::seconds can_start_2fa_in(const std::string&) override { return wait; }
  void disconnect() override {
    std::lock_guard lock(mutex_);
    ++disconnects_;
  }
  void release() { gates.release(); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> usernames() const { return each(&Call::username); }
  std::vector<UserEmail> emails() const { return each(&Call::email); }
  std::vector<std::string> nas_ips() const { return each(&Call::nas_ip); }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  int disconnects() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }

  std::chrono::seconds wait{0};
  bool hold = false;
  bool accept = false;
  Gates gates;

 private:
  template <typename Field>
  std::vector<Field> each(Field Call::*field) const {
    std::vector<Field> out;
    for (const auto& call : calls())
      out.push_back(call.*field);
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  int disconnects_ = 0;
};

}  // namespace zolmar::testing
