#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "check/check_report.hpp"
#include "config/config.hpp"

namespace zolmar {

// Probes every dependency `config` names, one after the other, in the order
// of the configuration: the service (PROXY's ZOLMAR_API), each server's
// service credentials (once the service was reached), each server's
// listener, the metrics endpoint's address, then the auth-source sections in
// the order servers name them.
// `report` gets each line as soon as its probe ends.
boost::asio::awaitable<void> probe_configuration(boost::asio::any_io_executor executor,
                                                 const Config& config,
                                                 std::function<void(CheckLine)> report);

}  // namespace zolmar
