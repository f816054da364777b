#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/timer_factory.hpp"
#include "second_factor/second_factor_coordinator.hpp"

namespace zolmar {

class RadiusTransporter;

// One user's second factor in progress, with the requests that wait for its
// outcome. The coordinator guards every field with its lock, except
// timeout_task, which only the loop thread touches.
class UserAuthentication {
 public:
  UserAuthentication(UserEmail user_email, std::string username,
                     std::shared_ptr<RadiusTransporter> transporter, double started_at);

  // Access-Accept to the first request only.
  void send_accept_response(std::string_view msg = {}) const;
  // Access-Reject to every request, in arrival order.
  void send_reject_response(std::string_view msg = {}) const;
  void add_radius_transporter(std::shared_ptr<RadiusTransporter> transporter);
  // Loop thread. Cancels the time-out timer if it is still armed.
  void cancel_timeout_task();
  double time_since_started_at(double now) const { return now - started_at; }

  double started_at;
  UserEmail user_email;
  std::string username;
  std::vector<std::shared_ptr<RadiusTransporter>> radius_transporters;
  std::string tid;
  std::shared_ptr<platform::TimerHandle> timeout_task;
  // Set when a request hands the worker run over; later requests join.
  bool start_requested = false;
  // Set by the one ending answer (or the disconnect path); later ones do nothing.
  bool ended = false;
  // Position in the coordinator's table, for lookups in table order.
  std::uint64_t order = 0;
};

}  // namespace zolmar
