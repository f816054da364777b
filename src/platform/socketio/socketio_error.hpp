#pragma once

#include <string>

#include "platform/named_error.hpp"
#include "platform/transport_failure.hpp"

namespace zolmar::platform::socketio {

// A Socket.IO connection could not be opened, was refused, or an emit found no
// open connection.
class SocketIOError : public NamedErrorOf<"SocketIOError">, public TransportFailureReason {
 public:
  explicit SocketIOError(const std::string& message,
                         TransportFailure reason = TransportFailure::protocol)
      : NamedErrorOf(message), TransportFailureReason(reason) {}
};

// Bytes that are not a well-formed Engine.IO or Socket.IO packet.
using PacketError = NamedErrorOf<"PacketError", SocketIOError>;

}  // namespace zolmar::platform::socketio
