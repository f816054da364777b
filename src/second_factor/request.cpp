/*
 * Sends one JSON call to the service with a keyed signature over its body. do_request builds on
 * post: post makes the text, signs and sends it, and do_request passes the status and body to
 * interpret_service_answer, which returns the answer or throws. A transport error leaves post as a
 * ZolmarConnectionError instead. The HTTP client is held by reference, so it must outlive the
 * Request.
 */
#include "second_factor/request.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <span>

#include "platform/text/hex.hpp"
#include "second_factor/json_text.hpp"
#include "second_factor/service_answer.hpp"
#include "second_factor/zolmar_exceptions.hpp"

namespace zolmar {

Request::Request(std::string url, std::string secret, platform::http::AsyncHttpClient& http)
    : url_(std::move(url)), secret_(std::move(secret)), http_(http) {}

std::string Request::sign(std::string_view key, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC sets size to 32 for SHA-256, and two hex digits a byte give the 64 digits of the
  // signature. A null return means failure and throws, so no call goes out with a partial
  // signature.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return platform::text::hex(std::span<const std::uint8_t>(digest, size));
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
  const platform::http::HttpResponse response = co_await post(std::move(body));
  co_return interpret_service_answer(response.status, response.body);
}

boost::asio::awaitable<platform::http::HttpResponse> Request::post(
    nlohmann::ordered_json body) const {
  // The signature holds only for these exact bytes, so the one text serves both the header and the
  // body. As a local of the coroutine it also lives until the awaited call is over.
  const std::string text = to_body_text(body);
  try {
    co_return co_await http_.post(url_, get_headers(text), text, TIMEOUT);
  } catch (const platform::http::HttpTransportError& error) {
    throw connection_failure(error);
  }
}

ZolmarConnectionError Request::connection_failure(const platform::http::HttpTransportError& error) {
  // Tested first, so a time-out gets its own message whatever reason the error carries.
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

}  // namespace zolmar
