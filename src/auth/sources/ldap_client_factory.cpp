/*
 * Opens the connection for one LDAP authentication and hands it over wrapped in an LDAPClient. The
 * source's settings are turned into connection options, with a TLS context added only for an
 * encrypted transport, and a single awaited connect either yields the connection or fails. A
 * failed attempt is reported according to its reason, and the finished client shares the factory's
 * settings object.
 */
#include "auth/sources/ldap_client_factory.hpp"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "auth/sources/ldap_client.hpp"
#include "common/exceptions.hpp"
#include "platform/connect_attempt_error.hpp"
#include "platform/net/tls_client.hpp"

namespace zolmar {

namespace ldap = platform::ldap;
namespace ssl = boost::asio::ssl;

namespace {

// Rounds to the nearest millisecond where a duration_cast would cut off: 0.0016 s becomes 2 ms,
// not 1. A positive value below half a millisecond becomes 0.
std::chrono::milliseconds to_milliseconds(std::chrono::duration<double> seconds) {
  return std::chrono::round<std::chrono::milliseconds>(seconds);
}

}  // namespace

ldap::LdapTransport to_ldap_transport(TransportType transport_type) {
  switch (transport_type) {
    case TransportType::start_tls:
      return ldap::LdapTransport::start_tls;
    case TransportType::ssl:
      return ldap::LdapTransport::ldaps;
    case TransportType::plain:
      break;
  }
  return ldap::LdapTransport::plain;
}

LDAPClientFactory::LDAPClientFactory(boost::asio::any_io_executor executor,
                                     std::shared_ptr<const LdapSourceSettings> settings)
    : executor_(std::move(executor)), settings_(std::move(settings)) {}

std::shared_ptr<ssl::context> LDAPClientFactory::ssl_context_factory(
    const LdapSourceSettings& settings) {
  return std::make_shared<ssl::context>(platform::net::make_tls_client_context(settings.ca_certs));
}

boost::asio::awaitable<std::unique_ptr<LDAPClient>> LDAPClientFactory::connect_to_ldap() {
  ldap::LdapConnectionOptions options;
  options.host = settings_->host;
  options.port = settings_->port;
  options.transport = to_ldap_transport(settings_->transport_type);
  options.connect_timeout = to_milliseconds(settings_->timeout);
  options.operation_timeout = to_milliseconds(settings_->timeout);
  // Has to come before the options are moved into connect. A plain source skips building a
  // context.
  if (options.transport != ldap::LdapTransport::plain)
    options.tls_context = ssl_context_factory(*settings_);

  // Declared outside the try so that the handler covers the connect alone and the client is built
  // after it.
  std::optional<ldap::LdapConnection> connection;
  try {
    connection.emplace(co_await ldap::LdapConnection::connect(executor_, std::move(options)));
  } catch (const platform::ConnectAttemptError& error) {
    switch (error.reason()) {
      case platform::ConnectFailure::loop_timeout:
        throw ConnectionError("LDAP: Connection failed due to exceeded timeout.");
      case platform::ConnectFailure::tcp_timeout:
        throw ConnectionError(std::string("LDAP: ") + error.what());
      default:
        if (std::string_view(error.what()).empty()) {
          throw ConnectionError(
              "LDAP: Connection failed, check your connection details and try again.");
        }
        // A bare throw passes on the original exception with its own type and text.
        throw;
    }
  }
  co_return std::make_unique<LDAPClient>(std::move(*connection), settings_);
}

}  // namespace zolmar
