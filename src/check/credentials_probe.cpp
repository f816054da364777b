/*
 * Sends one signed request with a server's own token and secret and turns the HTTP status into a
 * check line. run() builds and times the call, and verdict() judges the answer by its status
 * alone; the body serves just for quoting. The reason string decides the outcome: empty is a pass,
 * so every failing path has to fill it. The probe keeps references to the proxy and server
 * settings, which must outlive it.
 */
#include "check/credentials_probe.hpp"

#include <chrono>
#include <utility>

#include "platform/text/escape.hpp"
#include "second_factor/json_text.hpp"
#include "second_factor/request.hpp"
#include "second_factor/zolmar_client.hpp"
#include "second_factor/zolmar_exceptions.hpp"

namespace zolmar {

namespace {

// Longest piece of the service's answer quoted in a line.
constexpr std::size_t QUOTED_ANSWER = 160;

// The answer's "result" as our messages show it, or its text when it is not
// the service's JSON.
std::string answer_text(const std::string& body) {
  std::string text;
  try {
    const auto answer = nlohmann::ordered_json::parse(body);
    const auto result = answer.is_object() ? answer.find("result") : answer.end();
    // JSON without a "result" member, such as an array, is shown whole.
    text =
        answer.is_object() && result != answer.end() ? result_text(*result) : result_text(answer);
  } catch (const nlohmann::json::exception&) {
    text = body;
  }
  // A text of 200 bytes becomes 160 bytes plus "...", one of exactly 160 stays as it is. The limit
  // counts bytes before one_line() has worked on them.
  if (text.size() > QUOTED_ANSWER)
    text = text.substr(0, QUOTED_ANSWER) + "...";
  return platform::text::one_line(text);
}

}  // namespace

CredentialsProbe::CredentialsProbe(std::shared_ptr<platform::http::AsyncHttpClient> http,
                                   const ProxyConfig& proxy, const ServerConfig& server)
    : http_(std::move(http)), proxy_(proxy), server_(server) {}

std::string CredentialsProbe::verdict(long status, const std::string& body) {
  if (status == 401 || status == 403) {
    return "the service refused ZOLMAR_TOKEN or ZOLMAR_SECRET (HTTP " + std::to_string(status) +
           "): " + answer_text(body);
  }
  if (status >= 500)
    return "the service answered HTTP " + std::to_string(status) + ": " + answer_text(body);
  // 200 and 404 both end here as a pass. 500 and above was sorted out before, since a service that
  // failed on its own side has not judged the token.
  return {};
}

boost::asio::awaitable<CheckLine> CredentialsProbe::run() {
  const auto began = std::chrono::steady_clock::now();
  CheckLine line;
  line.subject = "service credentials of " + server_.name;
  const ZolmarClient client(http_, proxy_.zolmar_api, server_);
  const Request request(client.create_api_endpoint(ZolmarClient::API_REST_VERIFY),
                        server_.zolmar_secret, *http_);
  nlohmann::ordered_json body;
  body["systemToken"] = server_.zolmar_token;
  body["tid"] = NO_SUCH_TRANSACTION;
  try {
    const platform::http::HttpResponse response = co_await request.post(std::move(body));
    line.reason = verdict(response.status, response.body);
  } catch (const ZolmarConnectionError& error) {
    line.reason = error.what();
  } catch (const std::invalid_argument&) {
    // Its text could quote the token: not shown.
    line.reason = "ZOLMAR_TOKEN is not UTF-8 text and cannot be sent";
  }
  line.outcome = line.reason.empty() ? CheckOutcome::ok : CheckOutcome::fail;
  line.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  co_return line;
}

}  // namespace zolmar
