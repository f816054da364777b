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

namespace zolmar {

// A primary source backed by an upstream RADIUS server. It either checks the
// user's password with an Access-Request of its own, or (with
// `proxy_requests`) forwards a copy of the received request whole and gives
// back the upstream reply, for the handler to relay unless it is an
// Access-Accept. An upstream server that never answers fails with
// ConnectionError "Radius: Connection failed due to exceeded timeout." after
// `retries` tries of `timeout` each; the loop keeps serving meanwhile.
// `metrics` counts each check's and each forwarding's outcome under
// `source_name`, the auth-source name. With `forward_with_own_secret` the
// forwarded copy is protected with `secret` (see RadiusClient).
class RadiusAuthenticator : public AbstractAuthenticator {
 public:
  RadiusAuthenticator(boost::asio::any_io_executor executor,
                      std::shared_ptr<const platform::radius::Dictionary> dictionary,
                      const std::string& server_ip, std::uint16_t port, std::string secret,
                      std::chrono::duration<double> timeout, int retries,
                      std::optional<std::string> nas_ip, std::string email_attr_name,
                      bool use_username_as_email, const std::string& server_name,
                      bool proxy_requests, bool require_message_authenticator = false,
                      std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached(),
                      std::string source_name = "RADIUS", bool forward_with_own_secret = false);

  bool forwards_requests() const override { return proxy_requests_; }

 protected:
  // Always the password check, whatever `proxy_requests` says.
  boost::asio::awaitable<PrimaryOutcome<UserEmail>> check_password(std::string username,
                                                                   std::string password) override;
  // The password check, or the forwarding: an upstream Access-Accept comes
  // back with the attributes that go into our own, any other upstream reply
  // to be relayed as it is.
  boost::asio::awaitable<SourceAnswer> judge(const RadiusRequest& request,
                                             std::string password) override;

 private:
  // Forwards a copy of a received packet and gives the upstream reply; the
  // received packet stays as the RADIUS client sent it.
  boost::asio::awaitable<platform::radius::Packet> proxy_request(
      const platform::radius::Packet& packet);

  bool proxy_requests_;
  Logger log_;
  RadiusClient radius_client_;
};

}  // namespace zolmar
