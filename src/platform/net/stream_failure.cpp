/*
 * Sorts the errors of an HTTP exchange into transport failures, with specific codes tested before
 * their category.
 */
#include "platform/net/stream_failure.hpp"

#include <boost/beast/http/error.hpp>

namespace zolmar::platform::net {

TransportFailure classify_stream_error(const boost::system::error_code& code) {
  namespace http = boost::beast::http;
  if (code == http::error::end_of_stream || code == http::error::partial_message)
    return TransportFailure::unreachable;
  if (code == http::error::body_limit || code == http::error::header_limit ||
      code == http::error::buffer_overflow) {
    return TransportFailure::answer_too_large;
  }
  // bad_version only serves to get at the HTTP error category; tested earlier, this would swallow
  // the codes above.
  if (code.category() == make_error_code(http::error::bad_version).category())
    return TransportFailure::protocol;
  return classify_system_error(code);
}

}  // namespace zolmar::platform::net
