/*
 * Assembles a syslog client's target, identity and callbacks, then starts it only once they are
 * all in place and hands ownership to the caller.
 */
#include "logging/auth_log_syslog.hpp"

#include <unistd.h>

#include <climits>
#include <string>
#include <utility>

#include "logging/logger.hpp"

namespace zolmar {

namespace syslog = platform::syslog;

namespace {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that was
  // cut short. A failed call yields an empty name and does not stop the start.
  if (::gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
}

}  // namespace

std::unique_ptr<syslog::SyslogClient> start_auth_log_syslog(boost::asio::any_io_executor executor,
                                                            const syslog::SyslogTarget& target,
                                                            std::function<void()> on_drop) {
  syslog::SyslogClientOptions options;
  options.target = target;
  options.identity = {host_name(), "zolmarauthproxy", std::to_string(::getpid()), "login"};
  options.on_drop = std::move(on_drop);
  // Captures the target's text and the logger by value, because the callback outlives this call
  // and the `target` reference. The full stop is added only when missing: "refused" and "refused."
  // both end in one.
  options.on_change = [where = target.display(), log = Logger("zolmar.src.auth_log")](
                          bool connected, const std::string& reason) {
    if (connected)
      log.info_flat("Syslog receiver connected (" + where + ").");
    else
      log.limited_flat(LogLevel::warning, where, "syslogReceiverUnavailable",
                       "Syslog receiver unavailable (" + where + "): " + reason +
                           (reason.ends_with('.') ? "" : "."));
  };
  auto client = std::make_unique<syslog::SyslogClient>(std::move(executor), std::move(options));
  client->start();
  return client;
}

}  // namespace zolmar
