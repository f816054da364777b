/*
 * Builds the JSON bodies for the second-factor service and passes each through send_request, which
 * times the call and hands back the parsed answer. A transaction ID ties the steps together:
 * do_init obtains it with the allowed method names, one of the two method selectors passes it to
 * do_method, and verify trades it for the access token that credentials takes. No member stores
 * the ID, so the caller carries it from step to step. A missing or wrongly typed tid, methods list
 * or token raises AnswerMemberError instead of yielding a default.
 */
#include "second_factor/zolmar_client.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/address_checks.hpp"
#include "second_factor/request.hpp"
#include "second_factor/zolmar_exceptions.hpp"

namespace zolmar {
namespace {

// Exact, case-sensitive comparison: a service name spelled differently from to_string(AuthMethod)
// counts as not allowed.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns a reference into `answer`, so the answer must outlive it. An answer without "result"
// throws from at() as a JSON library exception; a result that lacks `name` throws
// AnswerMemberError.
const nlohmann::ordered_json& result_member(const nlohmann::ordered_json& answer,
                                            const char* name) {
  const auto& result = answer.at("result");
  // Must precede the lookup below: operator[] on a const JSON object requires the key to exist.
  if (!result.is_object() || !result.contains(name)) {
    throw AnswerMemberError(std::string("Zolmar answer has no member 'result.") + name + "'");
  }
  return result[name];
}

// Returns a copy, which lets verify pass a temporary answer.
std::string result_text_member(const nlohmann::ordered_json& answer, const char* name) {
  const auto& value = result_member(answer, name);
  if (!value.is_string()) {
    throw AnswerMemberError(std::string("Zolmar answer member 'result.") + name +
                            "' is not a text");
  }
  return value.get<std::string>();
}

}  // namespace

// `secret` comes before `token` here, while the members are declared the other way round. Both are
// plain strings, so swapped arguments would still compile. The system description is read once, at
// construction, and reused by each do_init.
ZolmarClient::ZolmarClient(std::shared_ptr<platform::http::AsyncHttpClient> http,
                           std::string api_host, std::string secret, std::string token,
                           std::vector<AuthMethod> auth_methods, std::string server_name,
                           std::shared_ptr<ServerMetrics> metrics)
    : api_host_(std::move(api_host)),
      system_token_(std::move(token)),
      secret_key_(std::move(secret)),
      auth_methods_(std::move(auth_methods)),
      log_(std::string(LOGGER_NAME), std::move(server_name)),
      http_(std::move(http)),
      os_(os_description()),
      metrics_(std::move(metrics)) {}

ZolmarClient::ZolmarClient(std::shared_ptr<platform::http::AsyncHttpClient> http,
                           std::string api_host, const ServerConfig& server,
                           std::shared_ptr<ServerMetrics> metrics)
    : ZolmarClient(std::move(http), std::move(api_host), server.zolmar_secret, server.zolmar_token,
                   server.auth_methods, server.name, std::move(metrics)) {}

std::string ZolmarClient::os_description() {
  utsname name{};
  if (::uname(&name) != 0)
    return "unknown";
  return std::string(name.sysname) + "-" + name.release + "-" + name.machine;
}

// Plain concatenation: a host H and "init" give H/api/transaction/init. H must therefore not end
// in a slash, or the path would start with two.
std::string ZolmarClient::create_api_endpoint(std::string_view endpoint) const {
  return api_host_ + std::string(API_REST_PREFIX) + std::string(endpoint);
}

// The coroutine uses http_, secret_key_ and metrics_ through `this`, so the client must stay alive
// until the call ends. `endpoint` is only a view, and the API_REST_ constants passed here have
// static storage.
boost::asio::awaitable<nlohmann::ordered_json> ZolmarClient::send_request(
    std::string_view endpoint, nlohmann::ordered_json body) const {
  const Request request(create_api_endpoint(endpoint), secret_key_, *http_);
  const std::string call(endpoint);
  const auto started = std::chrono::steady_clock::now();
  // Called on both the success and the failure path, so a failed call is timed as well. The clock
  // is steady, so a change of system time does not distort the duration.
  const auto timed = [&] {
    metrics_->service_call(call, std::chrono::steady_clock::now() - started);
  };
  try {
    auto answer = co_await request.do_request(std::move(body));
    timed();
    co_return answer;
  } catch (...) {
    timed();
    // Rethrows the original exception with its type intact; do_method_config_order relies on that
    // to recognise ZolmarApiException.
    throw;
  }
}

boost::asio::awaitable<std::pair<std::string, std::vector<std::string>>> ZolmarClient::do_init(
    std::optional<std::string> user_email, std::string username, std::string client_ip) const {
  std::string user_ip = get_ip_from_str(client_ip);
  // An unusable address does not stop the login: it is logged at debug level and userIP goes out
  // empty. A request with no address at all is not logged.
  if (!client_ip.empty() && user_ip.empty()) {
    log_.debug("zolmar.invalidIp", {{"ip", client_ip}});
  }
  nlohmann::ordered_json body;
  body["systemToken"] = system_token_;
  body["username"] = username;
  body["userEmail"] = user_email ? nlohmann::ordered_json(*user_email) : nullptr;
  body["params"]["userIP"] = user_ip;
  body["params"]["appVer"] = APP_VERSION;
  body["params"]["os"] = os_;
  auto answer = co_await send_request(API_REST_INIT, std::move(body));

  std::string tid = result_text_member(answer, "tid");
  // A reference into the local `answer`, which stays in the coroutine frame until the names have
  // been copied out.
  const auto& listed = result_member(answer, "methods");
  if (!listed.is_array())
    throw AnswerMemberError("Zolmar answer member 'result.methods' is not a list");
  std::vector<std::string> methods;
  for (const auto& method : listed) {
    // One entry that is not a text rejects the whole answer; it is not skipped.
    if (!method.is_string()) {
      throw AnswerMemberError("Zolmar answer member 'result.methods' holds a non-text");
    }
    methods.push_back(method.get<std::string>());
  }
  co_return std::pair(std::move(tid), std::move(methods));
}

boost::asio::awaitable<std::optional<AuthMethod>> ZolmarClient::do_method_config_order(
    std::string username, std::string tid, std::vector<std::string> init_methods) const {
  // The service's list filters the configured order; it never reorders it.
  std::vector<std::string> available;
  // Walking the configured list keeps its priority. With push, email configured and email, push
  // returned by the service, push is still tried first.
  for (AuthMethod method : auth_methods_) {
    std::string name(to_string(method));
    if (contains(init_methods, name))
      available.push_back(name);
  }
  // Checked before the transaction ID, so a user without a usable method gets the exception even
  // when the ID is empty.
  if (available.empty()) {
    std::string configured = "[";
    for (size_t i = 0; i < auth_methods_.size(); ++i) {
      if (i > 0)
        configured += ", ";
      configured += "'" + std::string(to_string(auth_methods_[i])) + "'";
    }
    configured += "]";
    throw ZolmarAuthenticationMethodNotAllowedException("Zolmar: User " + username +
                                                        " is not able to perform 2FA. Auth "
                                                        "method(s) " +
                                                        configured + " not allowed.");
  }
  if (tid.empty()) {
    log_.error("zolmar.emptyTid");
    co_return std::nullopt;
  }
  for (size_t i = 0; i < available.size(); ++i) {
    const std::string& method = available[i];
    if (method == to_string(AuthMethod::totp)) {
      log_.info("zolmar.totpNotAvailableUsingNextMethod");
      continue;
    }
    log_.info("zolmar.authenticatingUserWithMethod", {{"username", username}, {"method", method}});
    try {
      co_await do_method(tid, method);
      // Returning at the first accepted request keeps the later methods from being requested too.
      co_return StringEnum<AuthMethod>::get_by_value(method);
    } catch (const ZolmarApiException& error) {
      // The last entry has nothing to fall back to, so its error reaches the caller. This test
      // also keeps available[i + 1] below within range. Exceptions that are not a
      // ZolmarApiException leave the loop at once, whatever the position.
      if (i + 1 == available.size())
        throw;
      log_.error_flat(error.what());
      log_.warning("zolmar.errorWhileAuthenticatingWithMethodTryingNextOne",
                   {{"username", username}, {"method", method}, {"nextMethod", available[i + 1]}});
    }
  }
  // Only a passcode is allowed, and it cannot be asked for.
  co_return std::nullopt;
}

// Checks the service's list only, not auth_methods_, so a method outside the configured order can
// be requested this way. Errors from do_method pass straight to the caller.
boost::asio::awaitable<void> ZolmarClient::do_method_single(
    std::string username, std::string tid, AuthMethod method,
    std::vector<std::string> init_methods) const {
  std::string name(to_string(method));
  if (!contains(init_methods, name)) {
    throw ZolmarAuthenticationMethodNotAllowedException(
        "Zolmar: User " + username + " is not able to perform 2FA. Auth method " + name +
        " not allowed.");
  }
  log_.info("zolmar.authenticatingUserWithMethod", {{"username", username}, {"method", name}});
  co_await do_method(std::move(tid), std::move(name));
}

boost::asio::awaitable<nlohmann::ordered_json> ZolmarClient::do_method(std::string tid,
                                                                       std::string method) const {
  // Rejects an unknown name before anything is sent.
  if (std::find(AVAILABLE_AUTH_METHODS.begin(), AVAILABLE_AUTH_METHODS.end(), method) ==
      AVAILABLE_AUTH_METHODS.end()) {
    throw ZolmarUnsupportedAuthenticationMethodException(method);
  }
  nlohmann::ordered_json body;
  body["systemToken"] = system_token_;
  body["tid"] = tid;
  body["GDPRAccepted"] = true;
  body["tosAccepted"] = true;
  body["method"] = method;
  co_return co_await send_request(API_REST_METHOD, std::move(body));
}

// An empty ID throws before any request is made. As this is a coroutine, the exception surfaces
// when the result is awaited, not at the call itself.
boost::asio::awaitable<std::string> ZolmarClient::verify(std::string tid) const {
  if (tid.empty())
    throw std::invalid_argument("Tid not specified!");
  nlohmann::ordered_json body;
  body["systemToken"] = system_token_;
  body["tid"] = tid;
  co_return result_text_member(co_await send_request(API_REST_VERIFY, std::move(body)), "token");
}

boost::asio::awaitable<nlohmann::ordered_json> ZolmarClient::credentials(
    std::string access_token) const {
  if (access_token.empty())
    throw std::invalid_argument("Access token not specified!");
  nlohmann::ordered_json body;
  body["systemToken"] = system_token_;
  body["accessToken"] = access_token;
  co_return co_await send_request(API_REST_CREDENTIALS, std::move(body));
}

// A result of another type, such as the text "true" or the number 1, gives false, whereas an
// answer without "result" throws.
boost::asio::awaitable<bool> ZolmarClient::confirm_code(std::string tid, std::string code) const {
  nlohmann::ordered_json body;
  body["tid"] = tid;
  body["vericode"] = code;
  body["systemToken"] = system_token_;
  const auto answer = co_await send_request(API_REST_CONFIRM_CODE, std::move(body));
  const auto& result = answer.at("result");
  co_return result.is_boolean() && result.get<bool>();
}

}  // namespace zolmar
