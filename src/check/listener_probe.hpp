#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "check/check_report.hpp"
#include "config/server_config.hpp"
#include "platform/net/authority.hpp"

namespace zolmar {

// Whether the port of one server's listener (UDP, or TCP for RADIUS over
// TLS) can be bound now; the port is let go at once. A TLS listener's
// certificate, key and client CA files must also make a server context, as
// start-up makes it.
CheckLine probe_listener(const boost::asio::any_io_executor& executor, const ServerConfig& server);

// Whether the metrics endpoint's TCP address (METRICS_ADDRESS) can be bound
// now; let go at once.
CheckLine probe_metrics_address(const boost::asio::any_io_executor& executor,
                                const platform::net::Authority& address);

}  // namespace zolmar
