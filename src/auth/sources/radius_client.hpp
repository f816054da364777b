#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/primary_refusal.hpp"
#include "logging/logger.hpp"
#include "platform/radius/client.hpp"
#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"

namespace zolmar {

// The exchanges of one RADIUS auth source with its upstream server: the
// password check and the forwarding of whole requests. One client serves
// every request of its server and source; exchanges run as coroutines on the
// loop thread and share the platform client's few sockets, each holding its
// own (socket, identifier) pair, so the loop keeps serving while one waits,
// concurrent exchanges never mix up replies and the descriptors stay few.
class RadiusClient {
 public:
  // `secret` protects the password check. Each try waits `timeout` for a
  // valid reply, `retries` tries in all. With `require_message_authenticator`
  // upstream replies without a Message-Authenticator are dropped (counted as
  // lost). `server_ip` must be an IP address (std::invalid_argument
  // otherwise).
  RadiusClient(boost::asio::any_io_executor executor,
               std::shared_ptr<const platform::radius::Dictionary> dictionary,
               const std::string& server_ip, std::uint16_t port, std::string secret,
               std::chrono::duration<double> timeout, int retries,
               std::optional<std::string> nas_ip, std::string email_attr_name,
               bool use_username_as_email, const std::string& server_name,
               bool require_message_authenticator = false, bool forward_with_own_secret = false);

  // Sends a new Access-Request with User-Name, the hidden User-Password and
  // NAS-IP-Address when set, and gives the user's e-mail ("" when none) if
  // the server accepts. Any other reply is refused (invalid_credentials); no
  // valid reply after the last try fails with platform::radius::TimeoutError.
  boost::asio::awaitable<PrimaryOutcome<std::string>> authenticate(std::string username,
                                                                   std::string password);

  // The first value of the e-mail attribute, or "" (with a debug line) when
  // the reply has none. Octets must be UTF-8 (PacketError otherwise).
  std::string get_email_from_response(const platform::radius::Packet& response,
                                      const std::string& username) const;

  // Sends a copy of a received request upstream as it is (NAS-IP-Address
  // replaced by ours when set; `packet` itself stays unchanged) and gives the
  // reply, whose authenticator and secret are set to the request's, so that
  // relaying it computes its Response Authenticator for the RADIUS client.
  // The upstream leg is protected by the request's own secret, the one its
  // User-Password was hidden with; with `forward_with_own_secret` by this
  // source's secret instead: the User-Password is hidden again with it, and
  // the request signed with it, so the upstream server needs no secret of
  // the RADIUS clients. Timeout as for authenticate.
  boost::asio::awaitable<platform::radius::Packet> proxy_request(
      const platform::radius::Packet& packet);

 private:
  std::shared_ptr<const platform::radius::Dictionary> dictionary_;
  platform::radius::Client client_;
  std::string secret_;
  bool forward_with_own_secret_;
  std::optional<std::string> nas_ip_;
  std::string email_attr_name_;
  bool use_username_as_email_;
  Logger log_;
};

}  // namespace zolmar
