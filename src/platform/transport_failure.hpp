#pragma once

#include <string_view>

#include <boost/system/error_code.hpp>

namespace zolmar::platform {

// Why a call to a remote peer got no usable answer. Only `unreachable` says
// the peer could not be reached; every other reason is a failure of our own
// or of what the peer said, and must never be taken for an outage (a caller
// with a fail-open mode applies it to `unreachable` alone).
enum class TransportFailure {
  // Name not resolved; connection refused, unreachable or timed out; no
  // answer within the time limit; the connection cut by the network (reset,
  // end of stream) before an answer.
  unreachable,
  // The peer's certificate or host name did not verify.
  tls_identity,
  // Resources of our own ran out or could not be set up: descriptors,
  // memory, threads, library handles.
  local_resource,
  // The answer went beyond the size we accept.
  answer_too_large,
  // The peer answered, but not as the protocol wants: an HTTP status where
  // none is allowed, a malformed handshake, a refused namespace.
  protocol,
};

// "unreachable", "TLS identity", "local resource", "answer too large",
// "protocol".
std::string_view to_string(TransportFailure reason);

// The reason an operating-system error stands for when it ends a connection
// or an exchange. Only the errors by which the network or the peer turns us
// away (refused, reset, aborted, timed out, network or host unreachable or
// down, broken pipe) are unreachable; resource exhaustion (EMFILE, ENFILE,
// ENOMEM, ENOBUFS, EAGAIN, EADDRNOTAVAIL) and every error not named here are
// local_resource.
TransportFailure classify_errno(int error);

// The reason an error of the system, the resolver or the TLS layer stands
// for: system errors as classify_errno; end of stream, a name not found and a
// TLS stream cut short are unreachable; a certificate or host name that does
// not verify is tls_identity; any other TLS error is protocol.
TransportFailure classify_system_error(const boost::system::error_code& code);

// Descriptors a name lookup may need (the resolver's sockets, a wake-up pair)
// with room to spare: with fewer free, a failed lookup is not trusted.
inline constexpr int LOOKUP_DESCRIPTOR_MARGIN = 16;

// classify_system_error for a failed name lookup, where "not found" counts as
// unreachable only while LOOKUP_DESCRIPTOR_MARGIN descriptors are free: a
// resolver that cannot open its sockets reports an existing name as not found.
TransportFailure classify_resolve_error(const boost::system::error_code& code);

// Carried by every error of a failed exchange with a remote peer (HTTP
// calls, the events connection), so callers decide on the reason, never on
// the message text.
class TransportFailureReason {
 public:
  explicit TransportFailureReason(TransportFailure reason) : reason_(reason) {}
  virtual ~TransportFailureReason() = default;
  TransportFailure reason() const noexcept { return reason_; }

 private:
  TransportFailure reason_;
};

}  // namespace zolmar::platform
