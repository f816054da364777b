#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "auth/handlers/challenge_state_store.hpp"
#include "config/config.hpp"
#include "config/server_config.hpp"
#include "metrics/server_metrics.hpp"
#include "radius/auth_handler.hpp"
#include "second_factor/second_factor_coordinator.hpp"
#include "second_factor/zolmar_client.hpp"

namespace zolmar {

// Builds a server's coordinator from the proxy's settings, the server's
// settings, the server's client of the service and the server's metrics.
using CoordinatorBuilder = std::function<std::shared_ptr<SecondFactorCoordinator>(
    const ProxyConfig& proxy, const ServerConfig& server, std::shared_ptr<ZolmarClient> client,
    std::shared_ptr<ServerMetrics> metrics)>;

// Wires one server at start-up: its client of the service, its coordinator,
// the primary authenticators of its auth sources in configured order, and
// the handler of its mode. Every piece is the server's own; two servers
// naming the same auth source share only the section's settings.
class AuthHandlerFactory {
 public:
  // `http` carries the server's calls to the service; every piece counts
  // into `metrics`.
  AuthHandlerFactory(const Config& config, ServerConfig server_config,
                     boost::asio::any_io_executor loop,
                     std::shared_ptr<platform::http::AsyncHttpClient> http,
                     const CoordinatorBuilder& build_coordinator,
                     std::shared_ptr<ServerMetrics> metrics);

  // The server's sources by auth-source name, in configured order; a name
  // listed twice keeps its first position and the authenticator built last.
  PrimaryAuthenticators get_primary_authenticators() const;
  // `challenge_states`: where a challenge server keeps its States; none
  // keeps them in this process.
  std::shared_ptr<AuthHandler> get_auth_handler(
      std::shared_ptr<ChallengeStateStore> challenge_states = nullptr) const;

  const std::shared_ptr<ZolmarClient>& zolmar_client() const { return zolmar_client_; }
  const std::shared_ptr<SecondFactorCoordinator>& zolmar_authenticator() const {
    return zolmar_authenticator_;
  }

 private:
  const Config& config_;
  const ServerConfig server_config_;
  const ServerMode server_mode_;
  boost::asio::any_io_executor loop_;
  std::shared_ptr<ServerMetrics> metrics_;
  std::shared_ptr<ZolmarClient> zolmar_client_;
  std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator_;
};

}  // namespace zolmar
