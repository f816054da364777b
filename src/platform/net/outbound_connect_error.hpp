#pragma once

#include <string>

#include "platform/named_error.hpp"
#include "platform/transport_failure.hpp"

namespace zolmar::platform::net {

// A connection to a remote service, direct or through the outbound proxy,
// that could not be opened. reason() says why; timed_out() tells the time
// limit apart from every other failure.
class OutboundConnectError : public NamedErrorOf<"OutboundConnectError">,
                             public TransportFailureReason {
 public:
  OutboundConnectError(TransportFailure reason, bool timed_out, const std::string& description)
      : NamedErrorOf(description), TransportFailureReason(reason), timed_out_(timed_out) {}
  bool timed_out() const noexcept { return timed_out_; }

 private:
  bool timed_out_;
};

}  // namespace zolmar::platform::net
