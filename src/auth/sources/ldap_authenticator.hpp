#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/sources/abstract_authenticator.hpp"
#include "auth/sources/ldap_source_settings.hpp"
#include "common/transport_type.hpp"
#include "logging/logger.hpp"
#include "metrics/server_metrics.hpp"

namespace zolmar {

struct LdapConfig;

// A primary source backed by an LDAP directory: one new connection per
// authentication (plain, StartTLS or ldaps), service-account bind, search
// for exactly one entry below `search_dn`, bind as that entry with the
// user's password, unbind.
class LdapAuthenticator : public AbstractAuthenticator {
 public:
  // Applies the default port (389, or 636 for ssl) when `port` is missing or
  // 0, and loads the CA certificates of `cert_dir_path` for starttls and ssl.
  // Throws ConfigException for a port outside 1..65535 and
  // std::filesystem::filesystem_error for a certificate directory that
  // exists but cannot be read. `metrics` counts each check's outcome under
  // `source_name`, the auth-source name.
  LdapAuthenticator(boost::asio::any_io_executor executor, std::string host,
                    std::optional<std::int64_t> port, std::chrono::duration<double> timeout,
                    std::optional<std::string> search_dn, std::string username_attribute,
                    std::string email_attribute, std::string access_user_dn,
                    std::string access_user_pass, std::optional<std::string> security_group_dn,
                    std::optional<std::string> custom_filter, TransportType transport_type,
                    const std::string& cert_dir_path, bool use_username_as_email,
                    std::string server_name,
                    std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached(),
                    std::string source_name = "LDAP");

  // The same from an LDAP section of the configuration.
  LdapAuthenticator(boost::asio::any_io_executor executor, const LdapConfig& config,
                    bool use_username_as_email, std::string server_name,
                    std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached(),
                    std::string source_name = "LDAP");

  const LdapSourceSettings& settings() const { return *settings_; }

 protected:
  // Connects, verifies, and always unbinds an open connection; gives the
  // e-mail (absent when the entry has none).
  boost::asio::awaitable<PrimaryOutcome<UserEmail>> check_password(std::string username,
                                                                   std::string password) override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const LdapSourceSettings> settings_;
  Logger log_;
};

}  // namespace zolmar
