#include "second_factor/request.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/exceptions.hpp"
#include "second_factor/json_text.hpp"
#include "second_factor/zolmar_exceptions.hpp"

namespace zolmar {
namespace {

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

Request::Request(std::string url, std::string secret, platform::http::AsyncHttpClient& http)
    : url_(std::move(url)), secret_(std::move(secret)), http_(http) {}

std::string Request::sign(std::string_view key, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

platform::http::Headers Request::get_headers(std::string_view body) const {
  return {
      {"Accept", "application/json, text/javascript, */*; q=0.01"},
      {"Content-Type", "application/json"},
      {"X-Zolmar-Signature", sign(secret_, body)},
  };
}

boost::asio::awaitable<nlohmann::ordered_json> Request::do_request(
    nlohmann::ordered_json body) const {
  const std::string text = to_body_text(body);
  platform::http::HttpResponse response;
  try {
    response = co_await http_.post(url_, get_headers(text), text, TIMEOUT);
  } catch (const platform::http::HttpTransportError& error) {
    throw connection_failure(error);
  }
  co_return interpret_answer(response.status, response.body);
}

ZolmarConnectionError Request::connection_failure(const platform::http::HttpTransportError& error) {
  if (error.timed_out())
    return ZolmarConnectionError(error.reason(), "Zolmar request timed out.");
  if (error.reason() == platform::TransportFailure::unreachable) {
    return ZolmarConnectionError(error.reason(),
                                 std::string("Unable to contact Zolmar server. ") + error.what());
  }
  // The service was reached, or our own side failed: saying it could not be
  // contacted would send the administrator after the network.
  return ZolmarConnectionError(
      error.reason(), "Zolmar request failed (" + std::string(platform::to_string(error.reason())) +
                          "). " + error.what());
}

nlohmann::ordered_json Request::interpret_answer(long http_status, const std::string& body) {
  nlohmann::ordered_json answer;
  try {
    answer = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    // parse_error, or out_of_range for a number beyond a double.
    throw JsonDecodeError(error.what());
  }
  if (!answer.is_object())
    throw AnswerMemberError("Zolmar answer is not a JSON object");

  if (http_status == 500) {
    throw ZolmarApiException("Zolmar responded with 500 status code. Error message: " +
                             result_text(member(answer, "message")));
  }
  const auto& result = member(answer, "result");
  if (result.is_object()) {
    raise_remote_exception(result);
    if (auto status = result.find("status"); status != result.end()) {
      if (*status == "waiting")
        throw ZolmarUserNotApprovedException();
      if (*status == "denied")
        throw ZolmarUserDeniedException();
    }
  }
  if (member(answer, "status") != "OK") {
    throw ZolmarApiException("Zolmar responded with error: " + result_text(result) +
                             ". Make sure you provided valid Zolmar token and secret inside your "
                             "config file and try again.");
  }
  return answer;
}

}  // namespace zolmar
