#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "check/check_report.hpp"
#include "platform/syslog/syslog_target.hpp"

namespace zolmar {

// The syslog receiver of AUTH_LOG_SYSLOG, reached as the records will reach
// it, with nothing sent: a unix path must be a datagram socket that takes a
// connection (it is there and writable), a TCP receiver must accept one.
// A UDP receiver gives no sign of life without a message, so it is named
// and not probed.
boost::asio::awaitable<CheckLine> probe_syslog_receiver(
    boost::asio::any_io_executor executor, const platform::syslog::SyslogTarget& target);

}  // namespace zolmar
