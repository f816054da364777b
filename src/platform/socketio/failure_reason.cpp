/*
 * Sorts the exceptions and error codes of the events connection into a TransportFailure, or gives
 * their text. A stored exception is rethrown so that the catch clauses can pick it by type, and a
 * Boost system error goes on to classify_session_error.
 */
#include "platform/socketio/failure_reason.hpp"

#include <new>
#include <system_error>

#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/net/stream_failure.hpp"
#include "platform/socketio/socketio_error.hpp"

namespace zolmar::platform::socketio {

TransportFailure classify_session_error(const boost::system::error_code& code) {
  namespace websocket = boost::beast::websocket;
  // Tested before the category: both codes belong to the WebSocket category as well and would
  // otherwise come out as protocol.
  if (code == websocket::error::buffer_overflow || code == websocket::error::message_too_big)
    return TransportFailure::answer_too_large;
  if (code.category() == make_error_code(websocket::error::closed).category())
    return TransportFailure::protocol;
  return net::classify_stream_error(code);
}

TransportFailure failure_reason(const std::exception_ptr& error) {
  try {
    // `error` must hold an exception, since rethrowing a null pointer is undefined.
    std::rethrow_exception(error);
  } catch (const SocketIOError& failure) {
    return failure.reason();
  } catch (const std::bad_alloc&) {
    return TransportFailure::local_resource;
  } catch (const boost::system::system_error& failure) {
    return classify_session_error(failure.code());
  } catch (const std::system_error& failure) {
    // Thread creation and the like: EAGAIN, ENOMEM.
    const auto& category = failure.code().category();
    // The value is an errno just in these two categories; a number from another one, such as
    // iostream, would be misread.
    return category == std::system_category() || category == std::generic_category()
               ? classify_errno(failure.code().value())
               : TransportFailure::local_resource;
  } catch (...) {
    return TransportFailure::protocol;
  }
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace zolmar::platform::socketio
