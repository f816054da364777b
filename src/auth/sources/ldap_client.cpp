/*
 * Verifies one user's password over an LDAP connection that is already open. authenticate() has
 * search() bind with the access account and find the single matching entry, then binds the same
 * connection again as that entry with the user's password; the result code of this second bind
 * decides. The e-mail is taken from the entry already found. Refusals come back as values,
 * timeouts leave as ConnectionError and other errors keep their type. send_unbind_request() comes
 * last, because it closes the connection.
 */
#include "auth/sources/ldap_client.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <exception>
#include <utility>
#include <vector>

#include "common/address_checks.hpp"
#include "common/exceptions.hpp"
#include "common/primary_refusal.hpp"
#include "platform/ldap/ldap_errors.hpp"
#include "platform/ldap/ldap_filter.hpp"
#include "platform/text/utf8.hpp"

namespace zolmar {

namespace ldap = platform::ldap;
using boost::asio::awaitable;

namespace {

// One of three alternatives is enough: a user object of category person, as Active Directory has
// them, or an entry of either of the other two person classes.
constexpr std::string_view CLASS_FILTER =
    "(|(&(objectClass=user)(objectCategory=person))(objectClass=inetOrgPerson)"
    "(objectClass=organizationalPerson))";

// LDAP attribute names ignore case, so this also matches an attribute spelled memberOf.
constexpr std::string_view MEMBER_OF_ATTRIBUTE = "memberof";

// Rethrows the failure being handled; a server that stopped answering
// becomes a connection failure, so the chain of sources moves on.
[[noreturn]] void rethrow_as_connection_failure() {
  // The bare throw needs an exception in flight, so this may be called only from a catch handler;
  // elsewhere it would end the process. Errors other than the timeout pass through untouched.
  try {
    throw;
  } catch (const ldap::LdapTimeoutError& error) {
    throw ConnectionError(std::string("LDAP: ") + error.what());
  }
}

}  // namespace

// `log_` reads the member `settings_`, as the parameter has been moved from by then. That requires
// `settings_` to be declared before `log_` in the class.
LDAPClient::LDAPClient(ldap::LdapConnection connection,
                       std::shared_ptr<const LdapSourceSettings> settings)
    : connection_(std::move(connection)),
      settings_(std::move(settings)),
      log_("zolmar.src.auth.clients.ldap.ldap_client", settings_->server_name) {}

awaitable<PrimaryOutcome<UserEmail>> LDAPClient::authenticate(std::string username,
                                                              std::string password) {
  // A bind with a name and an empty password is an unauthenticated bind that
  // many servers accept without checking anything: never send one.
  if (password.empty()) {
    log_.info("ldap.wrongCredentials", {{"username", username}});
    co_return platform::refused(PrimaryRefusal::invalid_credentials);
  }

  // For this attribute the name is cut at its first backslash: "CORP\alice" is searched as
  // "alice". With another attribute the name stays whole. The shortened name is also the one used
  // for the e-mail later.
  if (boost::iequals(settings_->username_attribute, "sAMAccountName")) {
    auto backslash = username.find('\\');
    if (backslash != std::string::npos) {
      std::string domain = username.substr(0, backslash);
      username.erase(0, backslash + 1);
      log_.debug("ldap.domainPrefixedUsername", {{"domain", domain}, {"username", username}});
    }
  }

  try {
    log_.debug("ldap.searchingForBindDn");
    PrimaryOutcome<ldap::SearchEntry> found = co_await search(username);
    if (!found)
      co_return platform::refused(found.refusal());
    // Refers into `found`, which has to stay alive until the e-mail has been read after the bind.
    const ldap::SearchEntry& entry = *found;

    log_.debug("ldap.bindingDn", {{"dn", entry.dn}});
    // This replaces the access account's identity on the connection, so any search that needs that
    // account must be done before.
    ldap::LdapResult result = co_await connection_.bind(entry.dn, std::move(password));
    log_.debug("ldap.ldapRespondedWith", {{"resultCode", result.result_code}});

    if (result.result_code == ldap::result_code::SUCCESS) {
      log_.info("ldap.successfullyAuthenticated", {{"username", username}});
      co_return get_email_from_search_result(entry, username);
    }
    // The only bind result that counts as a refusal of the password. Other codes say nothing
    // certain about it and are thrown as errors.
    if (result.result_code == ldap::result_code::INVALID_CREDENTIALS) {
      log_.info("ldap.wrongCredentials", {{"username", username}});
      co_return platform::refused(PrimaryRefusal::invalid_credentials);
    }
    // Only adds a log line; the referral is then thrown like the other codes.
    if (result.result_code == ldap::result_code::REFERRAL)
      log_.error("ldap.unableToAuthenticateReferralError");
    throw ldap::LdapResultError(result.result_code, result.diagnostic_message);
  } catch (...) {
    rethrow_as_connection_failure();
  }
}

awaitable<void> LDAPClient::initial_bind() {
  const auto& dn = settings_->access_user_dn;
  const auto& password = settings_->access_user_pass;
  try {
    // Anonymous only when both values are empty. If just one is set, the call goes to simple_bind.
    if (dn.empty() && password.empty()) {
      ldap::LdapResult result = co_await connection_.anonymous_bind();
      if (!result.ok())
        throw ldap::LdapResultError(result.result_code, result.diagnostic_message);
    } else {
      // Refuses a name with an empty password (an unauthenticated bind).
      co_await connection_.simple_bind(dn, password);
    }
  } catch (...) {
    log_.error("ldap.cannotBindWithAccessUser", {{"access_user_dn", dn}});
    rethrow_as_connection_failure();
  }
}

// Joins the conditions with AND. For attribute uid, name alice and group cn=vpn the result is
// (&(class filter)(uid=alice)(memberof=cn=vpn)), followed by the custom filter if there is one.
// With `in_group` false only the group condition is dropped.
ldap::Filter LDAPClient::build_filter(const std::string& username, bool in_group) const {
  std::vector<ldap::Filter> parts;
  parts.push_back(ldap::parse_filter(CLASS_FILTER));
  // The user name is an assertion value, never filter text: "*", "(", ")"
  // and "\" in it match literally.
  parts.push_back(ldap::Filter::equality(settings_->username_attribute, username));
  if (settings_->security_group_dn && in_group)
    parts.push_back(
        ldap::Filter::equality(std::string(MEMBER_OF_ATTRIBUTE), *settings_->security_group_dn));
  // Unlike the user name, this is filter text from the settings and is parsed as such. As one part
  // of the AND it can narrow the search but not widen it.
  if (settings_->custom_filter)
    parts.push_back(ldap::parse_filter(*settings_->custom_filter));
  return ldap::Filter::all_of(std::move(parts));
}

awaitable<PrimaryOutcome<ldap::SearchEntry>> LDAPClient::search(std::string username) {
  // The search runs under the access account, so a failed bind ends it here with an exception.
  co_await initial_bind();

  ldap::SearchRequest request;
  request.base_dn = settings_->search_dn.value_or("");
  request.scope = ldap::SearchScope::whole_subtree;
  request.deref_aliases = ldap::DerefAliases::never;
  // Two are enough to tell one user from several.
  request.size_limit = 2;
  request.filter = build_filter(username);
  request.attributes.push_back(settings_->username_attribute);
  // Compared without case, so that one attribute serving as both name and e-mail is requested
  // once.
  if (!boost::iequals(settings_->email_attribute, settings_->username_attribute))
    request.attributes.push_back(settings_->email_attribute);

  ldap::SearchResult result;
  try {
    result = co_await connection_.search(std::move(request));
  } catch (...) {
    rethrow_as_connection_failure();
  }

  const int code = result.done.result_code;
  // A size limit hit, ours or the server's, means the name is ambiguous even
  // when fewer than two entries came back.
  const bool ambiguous =
      result.entries.size() > 1 || code == ldap::result_code::SIZE_LIMIT_EXCEEDED;
  // The ambiguous case is kept out because it is a refusal, not an error. One entry with
  // SIZE_LIMIT_EXCEEDED is refused below, one entry with SUCCESS is the user, and no entry with
  // SUCCESS means not found.
  if (!ambiguous && code != ldap::result_code::SUCCESS)
    throw ldap::LdapResultError(code, result.done.diagnostic_message);
  if (ambiguous) {
    log_.warning("ldap.multipleUsersWithGivenUsernameFound", {{"username", username}});
    co_return platform::refused(PrimaryRefusal::invalid_search_result);
  }
  if (result.entries.empty()) {
    // A second search, made only to choose between two refusals: a user outside the group or an
    // unknown one. Either way the login is refused.
    if (settings_->security_group_dn && co_await found_outside_group(username)) {
      log_.warning("ldap.userNotInGroup", {{"username", username}});
      co_return platform::refused(PrimaryRefusal::not_in_group);
    }
    log_.warning("ldap.userNotFound", {{"username", username}});
    co_return platform::refused(PrimaryRefusal::result_not_found);
  }
  co_return std::move(result.entries.front());
}

// Repeats the search without the group condition. An error, an ambiguous name or no match all give
// false, so the caller then reports the user as not found.
awaitable<bool> LDAPClient::found_outside_group(const std::string& username) {
  ldap::SearchRequest request;
  request.base_dn = settings_->search_dn.value_or("");
  request.scope = ldap::SearchScope::whole_subtree;
  request.deref_aliases = ldap::DerefAliases::never;
  request.size_limit = 2;
  request.filter = build_filter(username, false);
  // No attributes (RFC 4511 section 4.5.1.8): only whether there is an entry.
  request.attributes.push_back("1.1");
  try {
    const ldap::SearchResult result = co_await connection_.search(std::move(request));
    co_return result.done.result_code == ldap::result_code::SUCCESS&& result.entries.size() == 1;
  } catch (const std::exception& error) {
    log_.debug_flat(std::string("LDAP search without the group condition failed: ") + error.what());
    co_return false;
  }
}

// Prefers the user name when the settings ask for it and it is a valid address. Otherwise, as with
// a bare "alice", it warns and falls back to the e-mail attribute.
UserEmail LDAPClient::get_email_from_search_result(const ldap::SearchEntry& search_result,
                                                   const std::string& username) const {
  if (settings_->use_username_as_email) {
    if (is_valid_email_address(username))
      return username;
    log_.warning("ldap.cannotUseUsernameAsEmail", {{"username", username}});
  }
  const std::vector<std::string>* values = search_result.find(settings_->email_attribute);
  // A missing e-mail does not undo the accepted password: the user is still authenticated, with no
  // address.
  if (values == nullptr || values->empty()) {
    log_.debug("ldap.noEmailAssigned", {{"username", username}});
    return std::nullopt;
  }
  // With several values, the first one the server listed is used.
  const std::string& email = values->front();
  // LDAP values are plain bytes, so the encoding is checked before the value is used as text. The
  // error leaves authenticate() although the bind succeeded.
  if (!platform::text::is_valid_utf8(email)) {
    throw EmailDecodeError("The " + settings_->email_attribute +
                           " value of the user's entry is not valid UTF-8");
  }
  return email;
}

awaitable<void> LDAPClient::send_unbind_request() {
  try {
    co_await connection_.unbind();
  } catch (const std::exception& error) {
    // The connection is gone (closed by the server, TLS never came up); the
    // outcome of the authentication stands.
    log_.debug_flat(std::string("LDAP unbind not sent: ") + error.what());
  }
  // Runs whether or not the unbind could be sent. The client cannot be used for another check
  // after this.
  connection_.close();
}

}  // namespace zolmar
