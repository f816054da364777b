#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/named_error.hpp"
#include "platform/transport_failure.hpp"

namespace zolmar::platform::socketio {

// A Socket.IO connection could not be opened, was refused, or an emit found no
// open connection.
class SocketIOError : public std::runtime_error, public NamedError, public TransportFailureReason {
 public:
  explicit SocketIOError(const std::string& message,
                         TransportFailure reason = TransportFailure::protocol)
      : std::runtime_error(message), TransportFailureReason(reason) {}
  std::string_view kind() const noexcept override { return "SocketIOError"; }
};

// Bytes that are not a well-formed Engine.IO or Socket.IO packet.
class PacketError : public SocketIOError {
 public:
  using SocketIOError::SocketIOError;
  std::string_view kind() const noexcept override { return "PacketError"; }
};

}  // namespace zolmar::platform::socketio
