#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/auth_method.hpp"
#include "common/version.hpp"
#include "config/server_config.hpp"
#include "logging/logger.hpp"
#include "metrics/server_metrics.hpp"
#include "platform/http/async_http_client.hpp"

namespace zolmar {

// Client of the second-factor service's REST API: starts a transaction,
// requests a method, confirms a passcode, and exchanges a confirmed
// transaction for the user's credentials. Every operation is one signed POST
// (see Request) of up to 10 seconds, awaited on the loop of the HTTP client.
// Holds no mutable state of its own: one client serves concurrent calls.
// Arguments are taken by value: a call may outlive the caller's variables.
//
// The operations are virtual so the coordinator can be tested against a
// scripted client.
class ZolmarClient {
 public:
  static constexpr std::string_view API_REST_PREFIX = "/api/transaction/";
  static constexpr std::string_view API_REST_INIT = "init";
  static constexpr std::string_view API_REST_METHOD = "methodSSH";
  static constexpr std::string_view API_REST_VERIFY = "verifySSH";
  static constexpr std::string_view API_REST_CREDENTIALS = "credentials";
  static constexpr std::string_view API_REST_CONFIRM_CODE = "confirmCode";
  static constexpr std::array<std::string_view, 3> AVAILABLE_AUTH_METHODS{"push", "email", "totp"};
  static constexpr std::string_view APP_VERSION = PROGRAM_VERSION;
  static constexpr std::string_view LOGGER_NAME = "zolmar.src.auth.clients.zolmar_client";

  // api_host as normalised by parse_api_host; secret signs every body and is
  // never sent or logged; token is sent as systemToken; auth_methods in
  // configured order. `http` carries the calls; every server's client may
  // share one, and with it the kept-alive connections to the service.
  // `metrics` times every call.
  ZolmarClient(std::shared_ptr<platform::http::AsyncHttpClient> http, std::string api_host,
               std::string secret, std::string token, std::vector<AuthMethod> auth_methods,
               std::string server_name = {},
               std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached());
  // The same from one server's settings: its token, secret, methods and name.
  ZolmarClient(std::shared_ptr<platform::http::AsyncHttpClient> http, std::string api_host,
               const ServerConfig& server,
               std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached());
  virtual ~ZolmarClient() = default;
  ZolmarClient(const ZolmarClient&) = delete;
  ZolmarClient& operator=(const ZolmarClient&) = delete;

  // Starts a transaction. user_email absent is sent as null. client_ip is the
  // request's client address, possibly with a port; only a valid IPv4 address
  // reaches the service. Returns the transaction ID and the allowed methods.
  virtual boost::asio::awaitable<std::pair<std::string, std::vector<std::string>>> do_init(
      std::optional<std::string> user_email, std::string username, std::string client_ip) const;

  // Requests the first configured method that the service allows, moving on
  // to the next one while a request fails with ZolmarApiException. Gives the
  // method the service took; nothing when there is no transaction ID to ask
  // with.
  virtual boost::asio::awaitable<std::optional<AuthMethod>> do_method_config_order(
      std::string username, std::string tid, std::vector<std::string> init_methods) const;

  // Requests the method appended to the password; no fallback.
  virtual boost::asio::awaitable<void> do_method_single(
      std::string username, std::string tid, AuthMethod method,
      std::vector<std::string> init_methods) const;

  virtual boost::asio::awaitable<nlohmann::ordered_json> do_method(std::string tid,
                                                                   std::string method) const;

  // The access token of a confirmed transaction (result.token).
  virtual boost::asio::awaitable<std::string> verify(std::string tid) const;

  // The whole answer; result.email is the user's e-mail.
  virtual boost::asio::awaitable<nlohmann::ordered_json> credentials(
      std::string access_token) const;

  // True only when the answer's result is the JSON literal true.
  virtual boost::asio::awaitable<bool> confirm_code(std::string tid, std::string code) const;

  boost::asio::awaitable<nlohmann::ordered_json> send_request(std::string_view endpoint,
                                                              nlohmann::ordered_json body) const;
  std::string create_api_endpoint(std::string_view endpoint) const;

  const std::string& api_host() const { return api_host_; }
  const std::string& system_token() const { return system_token_; }
  const std::vector<AuthMethod>& auth_methods() const { return auth_methods_; }

  // "<system name>-<kernel release>-<machine>" from uname(2).
  static std::string os_description();

 private:
  std::string api_host_;
  std::string system_token_;
  std::string secret_key_;
  std::vector<AuthMethod> auth_methods_;
  Logger log_;
  std::shared_ptr<platform::http::AsyncHttpClient> http_;
  std::string os_;
  std::shared_ptr<ServerMetrics> metrics_;
};

}  // namespace zolmar
