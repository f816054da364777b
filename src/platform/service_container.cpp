/*
 * Keeps the added services apart from those whose start() returned, so that stopping walks back
 * over what really started.
 */
#include "platform/service_container.hpp"

#include <algorithm>
#include <utility>

namespace zolmar::platform {

ServiceContainer::ServiceContainer(std::string name) : name_(std::move(name)) {}

void ServiceContainer::add(std::shared_ptr<Service> service) {
  services_.push_back(service);
  if (running_) {
    service->start();
    started_.push_back(std::move(service));
  }
}

void ServiceContainer::start_all() {
  running_ = true;
  for (const auto& service : services_) {
    if (std::find(started_.begin(), started_.end(), service) != started_.end())
      continue;
    // Recorded after start() returns: a service that throws here is not stopped later, and the
    // next start_all() tries it again while skipping those already in started_.
    service->start();
    started_.push_back(service);
  }
}

void ServiceContainer::stop_all(const EscapedErrorHandler& on_error) {
  running_ = false;
  // Taken out first: a stop that re-enters stop_all finds nothing left to stop.
  auto started = std::move(started_);
  started_.clear();
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    try {
      (*it)->stop();
    } catch (...) {
      report_escaped_error(on_error, "service stop");
    }
  }
}

}  // namespace zolmar::platform
