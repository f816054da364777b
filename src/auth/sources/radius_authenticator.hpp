#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/sources/abstract_authenticator.hpp"
#include "auth/sources/radius_client.hpp"
#include "logging/logger.hpp"
#include "metrics/server_metrics.hpp"
#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"
#include "second_factor/second_factor_coordinator.hpp"

namespace zolmar {

// A primary source backed by an upstream RADIUS server. It either checks the
// user's password with an Access-Request of its own, or (with
// `proxy_requests`) forwards the received request whole and relays any
// answer but Access-Accept. An upstream server that never answers fails with
// ConnectionError "Radius: Connection failed due to exceeded timeout." after
// `retries` tries of `timeout` each; the loop keeps serving meanwhile.
// `metrics` counts each check's and each forwarding's outcome under
// `source_name`, the auth-source name.
class RadiusAuthenticator : public AbstractAuthenticator {
 public:
  RadiusAuthenticator(boost::asio::any_io_executor executor,
                      std::shared_ptr<const platform::radius::Dictionary> dictionary,
                      const std::string& server_ip, std::uint16_t port, std::string secret,
                      std::chrono::duration<double> timeout, int retries,
                      std::optional<std::string> nas_ip, std::string email_attr_name,
                      bool use_username_as_email, const std::string& server_name,
                      bool proxy_requests,
                      std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator,
                      bool require_message_authenticator = false,
                      std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached(),
                      std::string source_name = "RADIUS");

  // Always the password check, whatever `proxy_requests` says.
  boost::asio::awaitable<UserEmail> authenticate(std::string username,
                                                 std::string password) override;

  // The password check or the forwarding, then the hand-over to the
  // coordinator. A forwarded request that is not accepted upstream is
  // answered here with the upstream reply, and completes normally.
  boost::asio::awaitable<void> authenticate_with_2fa(std::shared_ptr<RadiusTransporter> transporter,
                                                     AppendMode append_mode) override;

  bool forwards_requests() const override { return proxy_requests_; }

 private:
  boost::asio::awaitable<UserEmail> check_password(std::string username, std::string password);
  // Forwards a received packet and gives the upstream reply.
  boost::asio::awaitable<platform::radius::Packet> proxy_request(platform::radius::Packet& packet);

  bool proxy_requests_;
  std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator_;
  std::shared_ptr<ServerMetrics> metrics_;
  std::string source_name_;
  Logger log_;
  RadiusClient radius_client_;
};

}  // namespace zolmar
