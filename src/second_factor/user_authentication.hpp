#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/auth_method.hpp"
#include "platform/duration.hpp"
#include "second_factor/second_factor_coordinator.hpp"

namespace zolmar {

class RadiusTransporter;

// Where a request comes from: the RADIUS client that sent it, and the end
// user's address the client states in it (CLIENT_IP_ATTR), when it states
// one.
struct RequestOrigin {
  std::string client_address;
  std::optional<std::string> end_user_address;

  bool operator==(const RequestOrigin&) const = default;
};

// One user's second factor in progress, with the requests that wait for its
// outcome. Plain data kept by PendingAuthentications; the coordinator answers
// the requests.
struct UserAuthentication {
  using Time = std::chrono::steady_clock::time_point;

  enum class Stage {
    // Made; its service run has not begun.
    waiting,
    // The service run asked the service for a transaction and waits for its ID.
    starting,
    // The service's transaction ID is known; its outcome comes as an event.
    running,
    // The user confirmed; the confirmation is being checked with the service.
    confirming,
  };

  // Unique for the life of the table, growing: a later pending
  // authentication of the same user never takes an earlier one's place.
  std::uint64_t id = 0;
  std::string username;
  // Always the e-mail given with the request that made it.
  UserEmail user_email;
  // Of the request that made it; every request that joined it shares it.
  RequestOrigin origin;
  // Made, then again when its service run begins (monotonic clock).
  Time started_at{};
  Stage stage = Stage::waiting;
  // The service's transaction ID, set in the `running` stage (possibly empty
  // when the service gave none).
  std::string tid;
  // The method asked of the service, once one was.
  std::optional<AuthMethod> method;
  // The request that made it first, then every request that joined it: all
  // of one origin, so all get its outcome.
  std::vector<std::shared_ptr<RadiusTransporter>> radius_transporters;

  std::size_t joined() const { return radius_transporters.size() - 1; }
  platform::Duration time_since_started_at(Time now) const { return now - started_at; }
};

}  // namespace zolmar
