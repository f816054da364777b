/*
 * Turns an HTTP status and body into either the parsed answer or an exception whose type tells the
 * outcome. The checks run from the most specific to the most general, and the first that applies
 * throws. A member that a check needs but cannot find raises AnswerMemberError, so a malformed
 * answer never passes as a good one.
 */
#include "second_factor/service_answer.hpp"

#include "common/exceptions.hpp"
#include "platform/text/outside_json.hpp"
#include "second_factor/json_text.hpp"
#include "second_factor/zolmar_exceptions.hpp"

namespace zolmar {
namespace {

// The reference returned points into object, which must outlive it.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) {
    throw AnswerMemberError(std::string("Zolmar answer has no member '") + name + "'");
  }
  return *found;
}

// A member read as text; a text in every answer the service sends.
std::string text_member(const nlohmann::ordered_json& object, const char* name) {
  const auto& value = member(object, name);
  if (!value.is_string()) {
    throw AnswerMemberError(std::string("Zolmar answer member '") + name + "' is not a text");
  }
  return value.get<std::string>();
}

// Remote error reports, in the order they are checked.
void raise_remote_exception(const nlohmann::ordered_json& result) {
  auto found = result.find("exception");
  if (found == result.end())
    return;
  // A name that is not a text equals none of these, and an unlisted name raises nothing here: the
  // caller's status checks then decide.
  const auto& name = *found;
  if (name == "UserBypassedException")
    throw ZolmarUserBypassedException();
  if (name == "TransactionIdExpiredException")
    throw ZolmarTransactionExpiredException();
  if (name == "MissingFieldException") {
    const std::string error_message = text_member(result, "errorMessage");
    const std::string field = text_member(result, "name");
    throw ZolmarMissingFieldException(
        error_message + ": " + field +
        ". Make sure you set \"Authentication Proxy\" as an application type in Admin Console.");
  }
  if (name == "SendPushException") {
    throw ZolmarApiException(
        "Unable to send a push notification. Probably no app was configured by the user.");
  }
}

}  // namespace

nlohmann::ordered_json interpret_service_answer(long http_status, const std::string& body) {
  auto parsed = platform::text::parse_outside_json<nlohmann::ordered_json>(body);
  if (!parsed)
    throw JsonDecodeError(parsed.error);
  nlohmann::ordered_json answer = std::move(parsed.value);
  if (!answer.is_object())
    throw AnswerMemberError("Zolmar answer is not a JSON object");

  // Comes before result is read, because an answer with status 500 is reported by its message
  // member and need not have a result.
  if (http_status == 500) {
    throw ZolmarApiException("Zolmar responded with 500 status code. Error message: " +
                             result_text(member(answer, "message")));
  }
  const auto& result = member(answer, "result");
  // A result of another kind, such as a list, has no exception or status to look at and goes
  // straight to the top-level check.
  if (result.is_object()) {
    raise_remote_exception(result);
    if (auto status = result.find("status"); status != result.end()) {
      if (*status == "waiting")
        throw ZolmarUserNotApprovedException();
      if (*status == "denied")
        throw ZolmarUserDeniedException();
    }
  }
  // Last on purpose: {"status": "FAILED", "result": {"status": "denied"}} must raise
  // ZolmarUserDeniedException above, not this general error.
  if (member(answer, "status") != "OK") {
    throw ZolmarApiException("Zolmar responded with error: " + result_text(result) +
                             ". Make sure you provided valid Zolmar token and secret inside your "
                             "config file and try again.");
  }
  return answer;
}

}  // namespace zolmar
