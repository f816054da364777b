#pragma once

namespace zolmar::platform {

// Something the process starts before the event loop runs and stops when the
// loop stops (a UDP listener, for instance). Both run on the loop's thread.
class Service {
 public:
  virtual ~Service() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

}  // namespace zolmar::platform
