/*
 * Builds a syslog message by appending the header fields in their fixed order and then the message
 * bytes unchanged; a separate step prefixes the byte count for stream transport.
 */
#include "platform/syslog/syslog_message.hpp"

#include "platform/text/utc_time.hpp"

namespace zolmar::platform::syslog {

namespace {

// The lengths RFC 5424 allows for each header field.
constexpr std::size_t MAX_HOSTNAME = 255;
constexpr std::size_t MAX_APP_NAME = 48;
constexpr std::size_t MAX_PROCID = 128;
constexpr std::size_t MAX_MSGID = 32;

// Works on bytes, cutting before replacing, so a two-byte UTF-8 character becomes "__". The
// trailing space separates this field from the next.
void append_field(std::string& out, std::string_view field, std::size_t max) {
  if (field.empty()) {
    out += '-';
  } else {
    for (const char c : field.substr(0, max)) {
      const auto byte = static_cast<unsigned char>(c);
      out += byte >= 33 && byte <= 126 ? c : '_';
    }
  }
  out += ' ';
}

}  // namespace

std::string format_syslog_message(SyslogSeverity severity,
                                  std::chrono::system_clock::time_point time,
                                  const SyslogIdentity& identity, std::string_view message) {
  std::string out;
  // Only a size hint: longer header fields make the string grow.
  out.reserve(message.size() + 96);
  out += '<';
  // For a warning this is 10 * 8 + 4, sent as "<84>".
  out += std::to_string(FACILITY_AUTHPRIV * 8 + static_cast<int>(severity));
  out += ">1 ";
  out += text::rfc3339_utc_millis(time);
  out += ' ';
  append_field(out, identity.hostname, MAX_HOSTNAME);
  append_field(out, identity.app_name, MAX_APP_NAME);
  append_field(out, identity.procid, MAX_PROCID);
  append_field(out, identity.msgid, MAX_MSGID);
  out += "- ";
  out += message;
  return out;
}

std::string octet_counted(std::string_view message) {
  // Counts neither its own digits nor the space: "abc" becomes "3 abc".
  std::string frame = std::to_string(message.size());
  frame += ' ';
  frame += message;
  return frame;
}

}  // namespace zolmar::platform::syslog
