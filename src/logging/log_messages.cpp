/*
 * Holds the log texts as a flat constant table and turns it into a two-level catalogue on the
 * first request. A key without a dot becomes a top-level text, while one with a dot is filed under
 * the group named before it. `log_messages` builds the catalogue once and then hands out the same
 * object, so callers share it by reference. Texts pass through unchanged, with their placeholders
 * still in braces.
 */
#include "logging/log_messages.hpp"

#include <string_view>

namespace zolmar {
namespace {

// One row of the table. Both members are views of string literals, which live as long as the
// program, so the table can be constexpr and is ready before any constructor of a global object
// runs. A row built from a temporary string would leave its views dangling.
struct CatalogueEntry {
  // Must be unique in full, group included: "ldap.startedAuthProcess" and
  // "radius.startedAuthProcess" live side by side, but a repeated key would silently replace the
  // earlier text, because the rows are assigned in order. Keys are plain strings, so the compiler
  // does not notice when a renamed key no longer matches the place that asks for it.
  std::string_view key;  // "text" or "group.text"
  // Copied into the catalogue as it stands; the placeholders are neither parsed nor checked here.
  // A placeholder's name is thus part of the agreement with the code that logs the line, and
  // renaming {username} in a text calls for the same change there.
  std::string_view text;
};

// One entry per line so every text can be read and compared as a whole.
// clang-format off
constexpr CatalogueEntry ENTRIES[] = {
    {"startedListening",
     "Started listening."},
    {"stoppedListening",
     "Stopped listening."},
    {"usingAppendModeWith",
     "Using append mode with separator: '{separator}'"},
    {"papDetectedPerformingStandard1fa",
     "PAP protocol detected. Performing primary authentication."},
    {"tryingNextAuthSource",
     "Trying next authentication source: {auth_source}"},
    {"cannotConnectToAuthSource",
     "Cannot connect to: {auth_source}. {error}"},
    {"emptyUserPassword",
     "Received empty User-Password attribute from user {username}. Make sure to use PAP protocol or proxy requests to the RADIUS server. Denying access."},
    {"invalidChallengeState",
     "Incorrect challenge state. User: {username} has been denied access."},
    {"sendingChallengeResponseBack",
     "Sending challenge response back to user: {username}"},
    {"droppingInvalidPacket",
     "Dropping invalid packet from {host}: {error}"},
    {"droppingPacketHostNotOnWhitelist",
     "Dropping packet from host: {host}. Host not found in the hosts whitelist."},
    {"noUsernameInRequestPacket",
     "Received no username from host: {host}. Denying access."},
    {"cannotDecodePacket",
     "Cannot decode packet from: {username}. Possibly due to incorrect RADIUS Secret."},
    {"limitReached",
     "Limit {limit} of {value} reached. Access denied for user: {username}."},
    {"oldestChallengeStateDropped",
     "Limit {limit} of {value} reached for user {username}: their oldest challenge State was dropped."},
    {"limitReachedRequestDropped",
     "Limit {limit} of {value} reached. Request of user {username} dropped."},
    {"zolmar.started2fa",
     "User: {username} started 2fa."},
    {"zolmar.tid",
     "Transaction ID: {tid}"},
    {"zolmar.emptyTid",
     "Empty transaction ID. Cannot proceed with 2FA"},
    {"zolmar.totpNotAvailableUsingNextMethod",
     "Mobile Passcode (TOTP) is not available as a default method. You can only use Mobile Passcode in Append Mode. The next available method will be used. You don't need to specify the Mobile Passcode inside the config.json file, as it is enabled by default when using Append Mode. If you want to deactivate the Mobile Passcode authentication method, create a Custom Policy in the Zolmar Admin Console."},
    {"zolmar.authenticatingUserWithMethod",
     "Authenticating user {username} with method: {method}."},
    {"zolmar.errorWhileAuthenticatingWithMethodTryingNextOne",
     "Zolmar: Error occurred while authenticating user {username} with method: {method}. Trying next method: {nextMethod}"},
    {"zolmar.responseWasJustSent",
     "Response has been sent to user: {username}. The user has to wait {delay} seconds before they can reauthenticate."},
    {"zolmar.userUnderAuthProcess",
     "User {username} is currently undergoing authentication. They need to wait {time_to_wait} seconds for their initial login to be rejected so that they can reauthenticate."},
    {"zolmar.otherOriginRejected",
     "Request of user {username} from {origin} rejected: the user's second factor under way was started from {started_from}."},
    {"zolmar.userHasXSecondToFinish2fa",
     "User {username} has {x} seconds left to finish 2FA."},
    {"zolmar.2faNotPerformedInTime",
     "User {username} did not manage to perform 2FA in time. Denying access."},
    {"zolmar.appendModeDetected",
     "Append mode with method: {method} detected."},
    {"zolmar.accessGrantedForUser",
     "Access granted for user: {username}"},
    {"zolmar.accessDeniedForUser",
     "Access denied for user: {username}"},
    {"zolmar.userProvidedInvalidVeriCode",
     "User {username} provided an incorrect Mobile Passcode."},
    {"zolmar.userBypassed",
     "User {username} bypassed."},
    {"zolmar.cannotConnectWithApiUserBypassed",
     "Cannot connect with Zolmar API. Ensure that you provided a valid Zolmar API Host in your config file and that your firewall is not blocking connections. User {username} bypassed."},
    {"zolmar.cannotConnectWithApiUserDenied",
     "Cannot connect with Zolmar API. Ensure that you provided a valid Zolmar API Host in your config file and that your firewall is not blocking connections. Access denied for user: {username}."},
    {"zolmar.userConfirmed2faAccessGranted",
     "User: {username} ({email}) has confirmed their identity using 2FA. Access granted."},
    {"zolmar.unknownUserAccepted2fa",
     "Detected a user accepting 2FA after authentication timeout. Ignoring the request."},
    {"zolmar.userDenied2fa",
     "User {username} denied 2FA. Access denied."},
    {"zolmar.unknownUserDenied2fa",
     "Detected a user denying 2FA after authentication timeout. Ignoring the request."},
    {"zolmar.transactionExpired",
     "Transaction expired for user  {username}, sending reject response back to the user."},
    {"zolmar.connectionEstablished",
     "Connection established."},
    {"zolmar.connectionClosed",
     "Connection closed."},
    {"zolmar.invalidIp",
     "Invalid client's IP address found: {ip}. It will be omitted during Zolmar MFA process and therefore won't be logged in the Admin Console"},
    {"ldap.portNotSet",
     "PORT not set in the LDAP section of the config file, using default port: {default_port}."},
    {"ldap.certDirDoesNotExist",
     "Certs directory does not exist under the path: {cert_dir_path}. Certs will be omitted in SSL/TLS connection."},
    {"ldap.cannotBindWithAccessUser",
     "Could not bind with access user: {access_user_dn}. Check your credentials and try again."},
    {"ldap.startedAuthProcess",
     "User {username} started authentication."},
    {"ldap.searchingForBindDn",
     "Searching for users bind DN."},
    {"ldap.bindingDn",
     "Binding DN: {dn}"},
    {"ldap.ldapRespondedWith",
     "LDAP responded with the following result code: {resultCode}"},
    {"ldap.successfullyAuthenticated",
     "User {username} successfully completed primary authentication."},
    {"ldap.cannotUseUsernameAsEmail",
     "Cannot use username: {username} as an email address."},
    {"ldap.wrongCredentials",
     "User {username} tried to log in with incorrect credentials."},
    {"ldap.unableToAuthenticateReferralError",
     "Unable to authenticate the user. LDAP responded with a Referral result code. Check the value of SEARCH_DN in your config file and try again."},
    {"ldap.domainPrefixedUsername",
     "Detected a domain-prefixed username. Domain: {domain}, username: {username}"},
    {"ldap.noEmailAssigned",
     "User: {username} has no email assigned to their account in the AD. It is not mandatory, however if the user has no email assigned both in the AD and in the Admin Console, they will not be able to authenticate."},
    {"ldap.userNotFound",
     "User {username} not found in AD. Ensure this user exists and check USERNAME_ATTRIBUTE, SECURITY_GROUP_DN, and CUSTOM_FILTER values inside your config file."},
    {"ldap.userNotInGroup",
     "User {username} found in AD but not in the group of SECURITY_GROUP_DN. Access denied."},
    {"ldap.multipleUsersWithGivenUsernameFound",
     "Found more than 1 user with username: {username}. Unable to login."},
    {"ldap.invalidCertFileExtension",
     "Error when loading certificates. Cert file: {file_name} has an incorrect extension, it will be omitted. Valid extensions are: .cer, .crt, .pem."},
    {"ldap.cannotReadCertFile",
     "Could not read cert file: {file_name}. It will be omitted. Ensure this certificate is in valid PEM format. Error: {error}"},
    {"ldap.noValidCerts",
     "No valid certs were found under path: {dir_path}. Certs will be omitted in SSL/TLS connection."},
    {"radius.startedAuthProcess",
     "User {username} started authentication."},
    {"radius.wrongCredentials",
     "User {username} tried to login with incorrect credentials."},
    {"radius.successfullyAuthenticated",
     "User {username} successfully completed primary authentication."},
    {"radius.cannotUseUsernameAsEmail",
     "Cannot use username: {username} as an email address."},
    {"radius.noEmailAssigned",
     "Email address attribute: '{email_attr_name}' not returned in Access-Accept response for user: {username} (possibly because no email is assigned to their account). While this is not mandatory, a user with no email address assigned in AD or the Zolmar Admin Console will not be able to authenticate."},
    {"radius.papNotDetectedProxyingRequest",
     "Radius: PAP protocol not detected. Proxying request to the RADIUS server."},

};
// clang-format on

LogCatalogue build_catalogue() {
  // Starts as an empty object, so that indexing by name below adds members. The groups need no
  // declaration: the first row that names one creates it, and later rows join it wherever they
  // stand in the table.
  LogCatalogue catalogue = LogCatalogue::object();
  for (const auto& entry : ENTRIES) {
    // Only the first dot separates group from text, so the catalogue is never deeper than two
    // levels. A key "a.b.c" would be filed in group "a" under the name "b.c".
    const auto dot = entry.key.find('.');
    // Keys without a dot need their own branch. The arithmetic below would wrap npos + 1 to 0 and
    // take the whole key for both parts, filing "limitReached" as a text inside a group of the
    // same name.
    if (dot == std::string_view::npos) {
      // A top-level key shares its namespace with the groups, so it must not be called "zolmar",
      // "ldap" or "radius": one name cannot hold both a text and a group.
      catalogue[std::string(entry.key)] = std::string(entry.text);
    } else {
      // For "ldap.bindingDn" the dot is at index 4: the first four characters give the group
      // "ldap", and the rest from index 5 gives "bindingDn". The views are copied into strings, so
      // the catalogue owns its keys and texts and does not refer back to the table.
      catalogue[std::string(entry.key.substr(0, dot))][std::string(entry.key.substr(dot + 1))] =
          std::string(entry.text);
    }
  }
  return catalogue;
}

}  // namespace

const LogCatalogue& log_messages() {
  // The language guarantees that a local static is initialised once even when several threads
  // arrive together; the others wait until the build is done. Should the build throw, the next
  // call tries again. The returned reference stays valid until static objects are destroyed at
  // exit.
  static const LogCatalogue catalogue = build_catalogue();
  return catalogue;
}

}  // namespace zolmar
