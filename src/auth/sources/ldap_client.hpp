#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "auth/sources/ldap_source_settings.hpp"
#include "common/primary_refusal.hpp"
#include "common/user_email.hpp"
#include "logging/logger.hpp"
#include "platform/ldap/ldap_connection.hpp"
#include "platform/named_error.hpp"

namespace zolmar {

// The directory's e-mail value is not valid UTF-8.
using EmailDecodeError = platform::NamedErrorOf<"EmailDecodeError">;

// Search-then-bind verification of one user on one connection: bind as the
// service account, find exactly one entry for the user name, bind as that
// entry with the password, choose the e-mail.
//
// Every exchange is bounded by the source's timeout; a server that stops
// answering fails the operation with ConnectionError, so the chain of
// sources moves on.
class LDAPClient {
 public:
  LDAPClient(platform::ldap::LdapConnection connection,
             std::shared_ptr<const LdapSourceSettings> settings);

  // The verification. An empty password is refused (invalid_credentials)
  // before anything is sent. Gives the e-mail, absent when the entry has none,
  // or the refusal: result_not_found, invalid_search_result,
  // invalid_credentials. Fails with ConnectionError, or an unexpected error
  // (LdapResultError for other bind results, LdapFilterError for a
  // CUSTOM_FILTER that does not parse, LdapTlsError, EmailDecodeError).
  boost::asio::awaitable<PrimaryOutcome<UserEmail>> authenticate(std::string username,
                                                                 std::string password);

  // Service-account bind, then the search below SEARCH_DN; gives the one
  // entry found, or why there is not one (none, several, or one outside
  // SECURITY_GROUP_DN).
  boost::asio::awaitable<PrimaryOutcome<platform::ldap::SearchEntry>> search(std::string username);

  // The service-account bind; logs and rethrows its failure.
  boost::asio::awaitable<void> initial_bind();

  // The e-mail of the found entry (or the user name when configured so and
  // it is an address); absent when the entry holds no value.
  UserEmail get_email_from_search_result(const platform::ldap::SearchEntry& search_result,
                                         const std::string& username) const;

  // Sends the UnbindRequest (through the TLS gate) and closes the connection.
  // Failures are not reported: the outcome is already known by then.
  boost::asio::awaitable<void> send_unbind_request();

 private:
  // The user's filter; `in_group` adds the SECURITY_GROUP_DN membership.
  platform::ldap::Filter build_filter(const std::string& username, bool in_group = true) const;
  // After a search with SECURITY_GROUP_DN found nothing: whether the user's
  // one entry is there without the group condition. A failure of this second
  // look says no: the user is refused either way.
  boost::asio::awaitable<bool> found_outside_group(const std::string& username);

  platform::ldap::LdapConnection connection_;
  std::shared_ptr<const LdapSourceSettings> settings_;
  Logger log_;
};

}  // namespace zolmar
