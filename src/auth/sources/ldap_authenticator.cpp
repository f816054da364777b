/*
 * Checks passwords against an LDAP directory. The constructor settles the port and loads the CA
 * certificates once, into a settings object that is read-only from then on and shared with the
 * clients. Each check_password() call opens a connection of its own through a factory, lets the
 * client verify the user, and unbinds before the outcome or the failure goes back to the base
 * class.
 */
#include "auth/sources/ldap_authenticator.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "auth/sources/ldap_client.hpp"
#include "auth/sources/ldap_client_factory.hpp"
#include "common/exceptions.hpp"
#include "config/ldap_config.hpp"
#include "platform/net/port_number.hpp"

namespace zolmar {

using boost::asio::awaitable;

namespace {

constexpr std::uint16_t LDAP_PORT = 389;
constexpr std::uint16_t LDAPS_PORT = 636;

// A missing port and 0 both select the default: 636 for ssl, 389 for plain and also for starttls,
// which upgrades a connection opened on the ordinary port.
std::uint16_t port_or_default(std::optional<std::int64_t> port, TransportType transport_type,
                              const Logger& log) {
  if (port && *port != 0) {
    // The range is checked on the 64-bit value, before the cast. Without this, 65925 would wrap
    // around to 389 and silently look like a valid port.
    if (!platform::net::is_port_number(*port))
      throw ConfigException("LDAP port " + std::to_string(*port) + " is not a valid port number");
    return static_cast<std::uint16_t>(*port);
  }
  std::uint16_t default_port = transport_type == TransportType::ssl ? LDAPS_PORT : LDAP_PORT;
  log.info("ldap.portNotSet", {{"default_port", default_port}});
  return default_port;
}

// Plain transport never looks at the directory. For the others a missing directory only warns and
// gives an empty list, while one that exists but cannot be read throws out of the constructor.
std::vector<X509Certificate> load_ca_certs(TransportType transport_type,
                                           const std::string& cert_dir_path, const Logger& log) {
  if (transport_type == TransportType::plain)
    return {};
  if (!std::filesystem::exists(cert_dir_path)) {
    log.warning("ldap.certDirDoesNotExist", {{"cert_dir_path", cert_dir_path}});
    return {};
  }
  return FileUtils::load_certs_from_directory(cert_dir_path);
}

}  // namespace

LdapAuthenticator::LdapAuthenticator(
    boost::asio::any_io_executor executor, std::string host, std::optional<std::int64_t> port,
    std::chrono::duration<double> timeout, std::optional<std::string> search_dn,
    std::string username_attribute, std::string email_attribute, std::string access_user_dn,
    std::string access_user_pass, std::optional<std::string> security_group_dn,
    std::optional<std::string> custom_filter, TransportType transport_type,
    const std::string& cert_dir_path, bool use_username_as_email, std::string server_name,
    std::shared_ptr<ServerMetrics> metrics, std::string source_name)
    : AbstractAuthenticator(std::move(metrics), std::move(source_name)),
      executor_(std::move(executor)),
      log_("zolmar.src.auth.authenticators.ldap_authenticator", server_name) {
  // Filled while still mutable, then moved into the pointer-to-const member, so nothing can change
  // the settings through `settings_` afterwards.
  auto settings = std::make_shared<LdapSourceSettings>();
  settings->host = std::move(host);
  settings->port = port_or_default(port, transport_type, log_);
  settings->timeout = timeout;
  settings->search_dn = std::move(search_dn);
  settings->username_attribute = std::move(username_attribute);
  settings->email_attribute = std::move(email_attribute);
  settings->access_user_dn = std::move(access_user_dn);
  settings->access_user_pass = std::move(access_user_pass);
  settings->security_group_dn = std::move(security_group_dn);
  settings->custom_filter = std::move(custom_filter);
  settings->transport_type = transport_type;
  // Read once, at construction: certificates put into the directory later are not seen by this
  // object.
  settings->ca_certs = load_ca_certs(transport_type, cert_dir_path, log_);
  settings->use_username_as_email = use_username_as_email;
  // Moved only here, in the body, because the initializer of `log_` needed the name first.
  settings->server_name = std::move(server_name);
  settings_ = std::move(settings);
}

// Delegates to the constructor above, so the same port and certificate rules apply. The configured
// timeout is taken as a number of seconds.
LdapAuthenticator::LdapAuthenticator(boost::asio::any_io_executor executor,
                                     const LdapConfig& config, bool use_username_as_email,
                                     std::string server_name,
                                     std::shared_ptr<ServerMetrics> metrics,
                                     std::string source_name)
    : LdapAuthenticator(std::move(executor), config.host, config.port,
                        std::chrono::duration<double>(config.timeout), config.search_dn,
                        config.username_attribute, config.email_attribute, config.access_user_dn,
                        config.access_user_password, config.security_group_dn, config.custom_filter,
                        config.transport_type, config.cert_dir_path, use_username_as_email,
                        std::move(server_name), std::move(metrics), std::move(source_name)) {}

awaitable<PrimaryOutcome<UserEmail>> LdapAuthenticator::check_password(std::string username,
                                                                       std::string password) {
  log_.info("ldap.startedAuthProcess", {{"username", username}});

  LDAPClientFactory factory(executor_, settings_);
  // No connection, nothing to unbind: the failure goes out unchanged.
  std::unique_ptr<LDAPClient> client = co_await factory.connect_to_ldap();

  // C++ does not allow co_await inside a catch handler, so the exception is stored and the unbind
  // runs after the try block. Exactly one of the two variables is set by then.
  std::exception_ptr failure;
  std::optional<PrimaryOutcome<UserEmail>> outcome;
  try {
    outcome.emplace(co_await client->authenticate(std::move(username), std::move(password)));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client->send_unbind_request();
  // Must come before the dereference below, since `outcome` is empty whenever a failure was
  // stored.
  if (failure)
    std::rethrow_exception(failure);
  co_return std::move(*outcome);
}

}  // namespace zolmar
