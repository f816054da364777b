#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/named_error.hpp"
#include "platform/transport_failure.hpp"

namespace zolmar::platform::net {

// A connection to a remote service, direct or through the outbound proxy,
// that could not be opened. reason() says why; timed_out() tells the time
// limit apart from every other failure.
class OutboundConnectError : public std::runtime_error,
                             public NamedError,
                             public TransportFailureReason {
 public:
  OutboundConnectError(TransportFailure reason, bool timed_out, const std::string& description)
      : std::runtime_error(description), TransportFailureReason(reason), timed_out_(timed_out) {}
  std::string_view kind() const noexcept override { return "OutboundConnectError"; }
  bool timed_out() const noexcept { return timed_out_; }

 private:
  bool timed_out_;
};

}  // namespace zolmar::platform::net
