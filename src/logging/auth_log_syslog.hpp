#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "platform/syslog/syslog_client.hpp"
#include "platform/syslog/syslog_target.hpp"

namespace zolmar {

// The syslog client that sends each authentication record to
// AUTH_LOG_SYSLOG: facility authpriv, APP-NAME "zolmarauthproxy", MSGID
// "login", this host's name and the process id, the record's JSON object as
// MSG. Losing the receiver is one warning line of the main log, "Syslog
// receiver unavailable (target): reason.", and finding it again one info
// line, "Syslog receiver connected (target)."; the warning goes through the
// flood limiter, so a receiver that keeps accepting and closing costs a few
// lines, not one per attempt. `on_drop` is told of each record dropped.
// Started; stop it at shutdown.
std::unique_ptr<platform::syslog::SyslogClient> start_auth_log_syslog(
    boost::asio::any_io_executor executor, const platform::syslog::SyslogTarget& target,
    std::function<void()> on_drop);

}  // namespace zolmar
