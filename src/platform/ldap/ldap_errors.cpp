/*
 * Turns LDAP result codes into readable text and builds the message of LdapResultError from it,
 * adding the server's diagnostic when there is one.
 */
#include "platform/ldap/ldap_errors.hpp"

namespace zolmar::platform::ldap {
namespace {

std::string_view result_code_name(int code) {
  switch (code) {
    case 0:
      return "success";
    case 1:
      return "operationsError";
    case 2:
      return "protocolError";
    case 3:
      return "timeLimitExceeded";
    case 4:
      return "sizeLimitExceeded";
    case 7:
      return "authMethodNotSupported";
    case 8:
      return "strongerAuthRequired";
    case 10:
      return "referral";
    case 11:
      return "adminLimitExceeded";
    case 13:
      return "confidentialityRequired";
    case 32:
      return "noSuchObject";
    case 34:
      return "invalidDNSyntax";
    case 48:
      return "inappropriateAuthentication";
    case 49:
      return "invalidCredentials";
    case 50:
      return "insufficientAccessRights";
    case 51:
      return "busy";
    case 52:
      return "unavailable";
    case 53:
      return "unwillingToPerform";
    case 80:
      return "other";
    // The empty name tells result_code_text to fall back to the bare number, so code 5 becomes
    // "result code 5".
    default:
      return "";
  }
}

// Code 49 with the diagnostic "locked" gives "LDAP server answered invalidCredentials (49):
// locked"; with an empty diagnostic the colon is left out too.
std::string error_text(int code, const std::string& diagnostic) {
  std::string text = "LDAP server answered " + result_code_text(code);
  if (!diagnostic.empty())
    text += ": " + diagnostic;
  return text;
}

}  // namespace

std::string result_code_text(int result_code) {
  auto name = result_code_name(result_code);
  if (name.empty())
    return "result code " + std::to_string(result_code);
  return std::string(name) + " (" + std::to_string(result_code) + ")";
}

// The base class is initialised first and only reads diagnostic_message, so moving it into the
// member afterwards is in order.
LdapResultError::LdapResultError(int result_code, std::string diagnostic_message)
    : NamedErrorOf(error_text(result_code, diagnostic_message)),
      result_code_(result_code),
      diagnostic_message_(std::move(diagnostic_message)) {}

}  // namespace zolmar::platform::ldap
