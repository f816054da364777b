#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/http/async_http_client.hpp"
#include "second_factor/zolmar_exceptions.hpp"

namespace zolmar {

// One signed call of the service's REST API. Made for a single call and then
// dropped; keeps nothing between calls.
class Request {
 public:
  static constexpr std::chrono::seconds TIMEOUT{10};

  Request(std::string url, std::string secret, platform::http::AsyncHttpClient& http);

  // Makes the body text once, signs exactly those bytes, POSTs them and
  // interprets the answer (interpret_service_answer). A call that got no answer
  // fails with connection_failure(). Runs on the HTTP client's loop; the
  // Request must live until the call ends.
  boost::asio::awaitable<nlohmann::ordered_json> do_request(nlohmann::ordered_json body) const;

  // The signed POST alone: the answer as it came, whatever its HTTP status
  // (`maind check` tells a refused signature from other answers by it). A
  // call that got no answer fails with connection_failure().
  boost::asio::awaitable<platform::http::HttpResponse> post(nlohmann::ordered_json body) const;

  // The error of a call that got no answer, with the transport's reason:
  // "Zolmar request timed out.", "Unable to contact Zolmar server. {error}"
  // when the service could not be reached, or "Zolmar request failed
  // ({reason}). {error}" for every other reason.
  static ZolmarConnectionError connection_failure(const platform::http::HttpTransportError& error);

  // HMAC-SHA256 of body keyed with key, as 64 lower-case hex digits.
  static std::string sign(std::string_view key, std::string_view body);

  // Accept, Content-Type and X-Zolmar-Signature, in that order.
  platform::http::Headers get_headers(std::string_view body) const;

 private:
  std::string url_;
  std::string secret_;
  platform::http::AsyncHttpClient& http_;
};

}  // namespace zolmar
