#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

#include "check/check_report.hpp"
#include "config/ldap_config.hpp"

namespace zolmar {

// Walks one LDAP source through what every login needs of it, stopping at
// the first step that fails: the TCP connection, StartTLS or TLS with the
// CA certificates of CERT_DIR_PATH and the host name checked, the
// service-account bind, a base-object search of SEARCH_DN and of
// SECURITY_GROUP_DN when set. No user's password is tried. Each step is
// bounded by the section's TIMEOUT.
class LdapProbe {
 public:
  LdapProbe(boost::asio::any_io_executor executor, std::string section_name,
            const LdapConfig& config);

  boost::asio::awaitable<CheckLine> run();

 private:
  // The failure's reason, "" when every step passed.
  boost::asio::awaitable<std::string> steps(std::string& subject);

  boost::asio::any_io_executor executor_;
  std::string section_name_;
  const LdapConfig& config_;
};

}  // namespace zolmar
