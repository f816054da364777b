#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/named_error.hpp"
#include "platform/transport_failure.hpp"

namespace zolmar::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;
  // Connections opened for this request: 0 when a kept-alive one served it.
  long new_connections = 0;
};

// A request that never got an answer. reason() says why (see
// TransportFailure); timed_out() tells the time limit apart from every other
// failure; what() describes the failure.
class HttpTransportError : public NamedErrorOf<"HttpTransportError">,
                           public TransportFailureReason {
 public:
  HttpTransportError(TransportFailure reason, bool timed_out, const std::string& description)
      : NamedErrorOf(description), TransportFailureReason(reason), timed_out_(timed_out) {}
  bool timed_out() const noexcept { return timed_out_; }

 private:
  bool timed_out_;
};

}  // namespace zolmar::platform::http
