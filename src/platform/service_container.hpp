#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/escaped_error_handler.hpp"
#include "platform/service.hpp"

namespace zolmar::platform {

// An ordered set of services started and stopped together.
//
// start_all() starts the services in the order they were added, on the
// calling thread; the first failure stops the walk and reaches the caller
// (services started before it stay started, so a later stop_all() stops
// them). stop_all() stops the started services in the reverse order of their
// start, so a service never outlives one it was started after; every one of
// them is stopped even when an earlier stop fails (that failure goes to
// `on_error`). Both are safe to repeat: a service is started and stopped at
// most once per start_all()/stop_all() pair.
class ServiceContainer {
 public:
  explicit ServiceContainer(std::string name = "zolmarauthproxy");

  const std::string& name() const { return name_; }

  // A service added while the container runs is started at once.
  void add(std::shared_ptr<Service> service);

  void start_all();
  void stop_all(const EscapedErrorHandler& on_error = {});

  bool running() const { return running_; }
  std::size_t size() const { return services_.size(); }

 private:
  std::string name_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::shared_ptr<Service>> started_;  // in start order
  bool running_ = false;
};

}  // namespace zolmar::platform
