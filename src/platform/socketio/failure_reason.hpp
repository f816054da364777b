#pragma once

#include <exception>
#include <string>

#include <boost/system/error_code.hpp>

#include "platform/transport_failure.hpp"

namespace zolmar::platform::socketio {

// The reason an error of the events connection stands for. HTTP and WebSocket
// errors are protocol, except an answer beyond our limits (answer_too_large)
// and the connection ending before or inside the answer (unreachable); every
// other error as classify_system_error.
TransportFailure classify_session_error(const boost::system::error_code& code);

// The reason an exception that ended an opening stands for: a SocketIOError's
// own; out of memory, or a thread or system resource that could not be had,
// local_resource; a system error as classify_session_error; anything else
// protocol.
TransportFailure failure_reason(const std::exception_ptr& error);

// The text of the exception, "unknown error" for one that is not a
// std::exception.
std::string describe(const std::exception_ptr& error);

}  // namespace zolmar::platform::socketio
