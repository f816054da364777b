#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "check/check_report.hpp"
#include "config/server_config.hpp"

namespace zolmar {

// Whether the port of one server's listener (UDP, or TCP for RADIUS over
// TLS) can be bound now; the port is let go at once.
CheckLine probe_listener(const boost::asio::any_io_executor& executor, const ServerConfig& server);

}  // namespace zolmar
