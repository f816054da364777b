/*
 * Keeps the requests that wait for one user's second factor and passes answers on to them. The
 * constructor stores the first transporter and later ones are appended, so front() stays the
 * request that began it.
 */
#include "second_factor/user_authentication.hpp"

#include <utility>

#include "radius/radius_transporter.hpp"

namespace zolmar {

UserAuthentication::UserAuthentication(UserEmail email, std::string name,
                                       std::shared_ptr<RadiusTransporter> transporter,
                                       double started)
    : started_at(started), user_email(std::move(email)), username(std::move(name)) {
  radius_transporters.push_back(std::move(transporter));
}

void UserAuthentication::send_accept_response(std::string_view msg) const {
  // front() on an empty vector is undefined, so an empty list sends nothing.
  if (!radius_transporters.empty()) {
    radius_transporters.front()->send_accept_response(msg);
  }
}

void UserAuthentication::send_reject_response(std::string_view msg) const {
  for (const auto& transporter : radius_transporters) {
    transporter->send_reject_response(msg);
  }
}

void UserAuthentication::add_radius_transporter(std::shared_ptr<RadiusTransporter> transporter) {
  radius_transporters.push_back(std::move(transporter));
}

void UserAuthentication::cancel_timeout_task() {
  // A task that is unset or no longer active is left alone.
  if (timeout_task && timeout_task->active()) {
    timeout_task->cancel();
  }
}

}  // namespace zolmar
