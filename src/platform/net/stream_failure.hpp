#pragma once

#include <boost/system/error_code.hpp>

#include "platform/transport_failure.hpp"

namespace zolmar::platform::net {

// The reason an error of an HTTP exchange over a stream stands for: the
// connection ending before or inside the answer is unreachable; an answer
// beyond our limits is answer_too_large; any other HTTP parse error is
// protocol; everything else as classify_system_error.
TransportFailure classify_stream_error(const boost::system::error_code& code);

}  // namespace zolmar::platform::net
