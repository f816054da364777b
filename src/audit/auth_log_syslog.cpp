/*
 * Configures a syslog client for the login records, starts it and submits each line to it with a
 * severity taken from the result. The client reports back through two callbacks: one counts drops
 * in the metrics, the other logs connection changes.
 */
#include "audit/auth_log_syslog.hpp"

#include <unistd.h>

#include <climits>
#include <string>
#include <utility>

#include "logging/logger.hpp"

namespace zolmar {

namespace syslog = platform::syslog;

namespace {

// The buffer starts zeroed and its last byte is withheld from gethostname, so a cut name is still
// terminated. On failure the name is empty.
std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
}

}  // namespace

AuthLogSyslog::AuthLogSyslog(boost::asio::any_io_executor executor,
                             const syslog::SyslogTarget& target,
                             std::shared_ptr<AuthRecordMetrics> metrics, std::size_t max_queued) {
  metrics->destination_added(DESTINATION);
  syslog::SyslogClientOptions options;
  options.target = target;
  options.identity = {host_name(), "zolmarauthproxy", std::to_string(::getpid()), "login"};
  options.max_queued = max_queued;
  // Both callbacks own copies of what they use and do not capture this.
  options.on_drop = [metrics] { metrics->dropped(DESTINATION); };
  options.on_change = [where = target.display(), log = Logger("zolmar.src.auth_log")](
                          bool connected, const std::string& reason) {
    // A reason already ending in a dot gets no second one.
    if (connected)
      log.info_flat("Syslog receiver connected (" + where + ").");
    else
      log.limited_flat(LogLevel::warning, where, "syslogReceiverUnavailable",
                       "Syslog receiver unavailable (" + where + "): " + reason +
                           (reason.ends_with('.') ? "" : "."));
  };
  client_ = std::make_unique<syslog::SyslogClient>(std::move(executor), std::move(options));
  client_->start();
}

void AuthLogSyslog::write(AnswerResult result, const std::string& line) {
  client_->submit(result == AnswerResult::reject ? syslog::SyslogSeverity::notice
                                                 : syslog::SyslogSeverity::info,
                  line);
}

}  // namespace zolmar
