#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <vector>

#include "check/check_report.hpp"
#include "config/proxy_config.hpp"

namespace zolmar {

// Whether the second-factor service can be reached as the daemon reaches it:
// the connection to ZOLMAR_API (name resolution, TCP, through HTTP_PROXY when
// set, TLS with the certificate verified), then the events connection's
// opening (Engine.IO handshake, WebSocket upgrade, namespace connect), closed
// again. Two lines; the second is not tried when the first failed.
class ServiceProbe {
 public:
  static constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};

  ServiceProbe(boost::asio::any_io_executor executor, const ProxyConfig& proxy,
               std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  boost::asio::awaitable<std::vector<CheckLine>> run();

 private:
  // The failure's reason, "" when the connection was made.
  boost::asio::awaitable<std::string> connection();
  boost::asio::awaitable<std::string> events_opening();

  boost::asio::any_io_executor executor_;
  const ProxyConfig& proxy_;
  std::chrono::milliseconds timeout_;
};

}  // namespace zolmar
