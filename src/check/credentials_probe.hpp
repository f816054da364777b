#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "check/check_report.hpp"
#include "config/proxy_config.hpp"
#include "platform/http/async_http_client.hpp"

namespace zolmar {

// Whether the service takes one server's ZOLMAR_TOKEN and ZOLMAR_SECRET, as
// the first login would find out: one signed verifySSH call for a
// transaction that cannot exist, which starts and creates nothing. The
// service refuses a body whose signature or token it does not accept with
// HTTP 401 (or 403); any other answer, the refusal of the unknown
// transaction among them, shows that it took both.
class CredentialsProbe {
 public:
  // No transaction the service issues looks like this.
  static constexpr std::string_view NO_SUCH_TRANSACTION = "maind-check-no-such-transaction";

  CredentialsProbe(std::shared_ptr<platform::http::AsyncHttpClient> http, const ProxyConfig& proxy,
                   const ServerConfig& server);

  boost::asio::awaitable<CheckLine> run();

  // Why an answer with `status` and `body` fails the probe; "" when it
  // passes. The service's own words are quoted, cut short and on one line.
  static std::string verdict(long status, const std::string& body);

 private:
  std::shared_ptr<platform::http::AsyncHttpClient> http_;
  const ProxyConfig& proxy_;
  const ServerConfig& server_;
};

}  // namespace zolmar
