#include "platform/transport_failure.hpp"

#include <cerrno>

namespace zolmar::platform {

std::string_view to_string(TransportFailure reason) {
  switch (reason) {
    case TransportFailure::unreachable:
      return "unreachable";
    case TransportFailure::tls_identity:
      return "TLS identity";
    case TransportFailure::local_resource:
      return "local resource";
    case TransportFailure::answer_too_large:
      return "answer too large";
    case TransportFailure::protocol:
      return "protocol";
  }
  return "unknown";
}

TransportFailure classify_errno(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
      return TransportFailure::local_resource;
    default:
      return TransportFailure::unreachable;
  }
}

TransportFailure classify_system_error(const boost::system::error_code& code) {
  if (code.category() == boost::system::system_category() ||
      code.category() == boost::system::generic_category()) {
    return classify_errno(code.value());
  }
  return TransportFailure::unreachable;
}

}  // namespace zolmar::platform
