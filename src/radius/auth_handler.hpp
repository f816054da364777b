#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zolmar {

class RadiusRequest;
class RadiusTransporter;

// What a listener asks of the handler of its server's mode. The handler sends
// every answer itself through the transporter, at once or later, from any
// thread.
class AuthHandler {
 public:
  virtual ~AuthHandler() = default;

  // The listener's port is open.
  virtual void on_protocol_start() {}
  // The listener is stopping. Called up to twice for one stop: every version
  // must be safe to repeat.
  virtual void on_protocol_stop() {}
  // The checks of the request that need no outside work, made before it
  // costs anything elsewhere (a claim in a shared store, a source, the
  // service): false refuses it with Access-Reject at once, the handler
  // having logged why. Every request passes by default.
  virtual bool admits(const RadiusRequest& request) const {
    (void)request;
    return true;
  }
  // Handles one request. A failure escaping it makes the listener log it and
  // answer Access-Reject.
  virtual boost::asio::awaitable<void> authenticate(
      std::shared_ptr<RadiusTransporter> transporter) = 0;
};

}  // namespace zolmar
