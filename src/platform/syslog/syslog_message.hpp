#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zolmar::platform::syslog {

// RFC 5424 severities; only those a sender of records uses.
enum class SyslogSeverity { warning = 4, notice = 5, info = 6 };

// Facility 10, security/authorization messages kept private.
inline constexpr int FACILITY_AUTHPRIV = 10;

// The header fields that name the sender. Each is cut to its RFC 5424
// length and anything outside printable US-ASCII becomes '_' (a header
// field holds no space); an empty field is sent as "-".
struct SyslogIdentity {
  std::string hostname;
  std::string app_name;
  std::string procid;
  std::string msgid;
};

// "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID - MSG": facility
// authpriv, the time in UTC with milliseconds, no structured data. MSG goes
// as it is, without a byte-order mark: rsyslog keeps a BOM as part of the
// message it stores and forwards, where it would stand in front of the JSON
// object and break every reader of it; plain UTF-8 passes through intact.
std::string format_syslog_message(SyslogSeverity severity,
                                  std::chrono::system_clock::time_point time,
                                  const SyslogIdentity& identity, std::string_view message);

// The frame of one message on a TCP stream (RFC 6587 octet counting):
// "LEN SP MSG", LEN the message's length in bytes.
std::string octet_counted(std::string_view message);

}  // namespace zolmar::platform::syslog
