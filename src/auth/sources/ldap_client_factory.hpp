#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "auth/sources/ldap_source_settings.hpp"
#include "platform/ldap/ldap_connection.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zolmar {

class LDAPClient;

// The LDAP client's transport for a source's TRANSPORT_TYPE.
platform::ldap::LdapTransport to_ldap_transport(TransportType transport_type);

// Opens the connection of one authentication. A new factory, connection and
// TLS negotiation are made for every authentication; nothing is pooled.
class LDAPClientFactory {
 public:
  LDAPClientFactory(boost::asio::any_io_executor executor,
                    std::shared_ptr<const LdapSourceSettings> settings);

  // TLS client settings for starttls and ssl: our CA certificates when any
  // were loaded, else the system's default store. The connection always
  // verifies the server certificate and its host name or address.
  static std::shared_ptr<boost::asio::ssl::context> ssl_context_factory(
      const LdapSourceSettings& settings);

  // Connects (TCP, or TLS for ssl; StartTLS follows at once for starttls)
  // and gives the client. A failed attempt throws:
  //   - ConnectionError "LDAP: Connection failed due to exceeded timeout."
  //     when our own time limit ran out;
  //   - ConnectionError "LDAP: {error}" when the system's TCP stack timed out;
  //   - ConnectionError "LDAP: Connection failed, check your connection
  //     details and try again." when the attempt failed without a reason;
  //   - the connection-attempt error itself otherwise (refused, unreachable).
  boost::asio::awaitable<std::unique_ptr<LDAPClient>> connect_to_ldap();

  const LdapSourceSettings& settings() const { return *settings_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const LdapSourceSettings> settings_;
};

}  // namespace zolmar
