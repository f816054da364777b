#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "audit/auth_records.hpp"
#include "metrics/auth_record_metrics.hpp"
#include "platform/syslog/syslog_client.hpp"
#include "platform/syslog/syslog_target.hpp"

namespace zolmar {

// The records sent to AUTH_LOG_SYSLOG: facility authpriv, APP-NAME
// "zolmarauthproxy", MSGID "login", this host's name and the process id,
// the record's JSON object as MSG; severity notice for a reject, info for
// the others. Losing the receiver is one warning line of the main log,
// "Syslog receiver unavailable (target): reason.", and finding it again one
// info line, "Syslog receiver connected (target)."; the warning goes through
// the flood limiter, so a receiver that keeps accepting and closing costs a
// few lines, not one per attempt. A record the client cannot hold is counted
// as dropped under destination "syslog". Started when made; used on the loop
// thread only.
class AuthLogSyslog final : public AuthRecordDestination {
 public:
  static constexpr const char* DESTINATION = "syslog";

  AuthLogSyslog(boost::asio::any_io_executor executor, const platform::syslog::SyslogTarget& target,
                std::shared_ptr<AuthRecordMetrics> metrics,
                std::size_t max_queued = platform::syslog::SyslogClientOptions{}.max_queued);

  void write(AnswerResult result, const std::string& line) override;

  // Records waiting to be sent.
  std::size_t queued() const { return client_->queued(); }

 private:
  std::unique_ptr<platform::syslog::SyslogClient> client_;
};

}  // namespace zolmar
