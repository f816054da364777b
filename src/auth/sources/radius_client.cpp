/*
 * Carries out both kinds of exchange with one upstream RADIUS server: a password check built from
 * scratch and the forwarding of a received packet. Each prepares its own request, sends it through
 * the one platform client and awaits the reply. The password check ends in an e-mail string or a
 * refusal, while forwarding gives the reply back whatever its code and leaves the verdict to the
 * caller.
 */
#include "auth/sources/radius_client.hpp"

#include <utility>

#include "common/address_checks.hpp"
#include "common/primary_refusal.hpp"
#include "platform/radius/packet_codec.hpp"
#include "platform/text/utf8.hpp"
#include "radius/log_packet.hpp"

namespace zolmar {

namespace radius = platform::radius;

// client_ copies the secret before secret_ takes over the parameter, and it reads *dictionary_,
// since the parameter is already moved from. Members are initialised in the order of their
// declaration, so dictionary_, client_ and secret_ must keep that order in the class.
RadiusClient::RadiusClient(boost::asio::any_io_executor executor,
                           std::shared_ptr<const radius::Dictionary> dictionary,
                           const std::string& server_ip, std::uint16_t port, std::string secret,
                           std::chrono::duration<double> timeout, int retries,
                           std::optional<std::string> nas_ip, std::string email_attr_name,
                           bool use_username_as_email, const std::string& server_name,
                           bool require_message_authenticator, bool forward_with_own_secret)
    : dictionary_(std::move(dictionary)),
      client_(std::move(executor), server_ip, port, secret, *dictionary_, timeout, retries,
              require_message_authenticator),
      secret_(std::move(secret)),
      forward_with_own_secret_(forward_with_own_secret),
      nas_ip_(std::move(nas_ip)),
      email_attr_name_(std::move(email_attr_name)),
      use_username_as_email_(use_username_as_email),
      log_("zolmar.src.auth.clients.radius.radius_client", server_name) {}

boost::asio::awaitable<PrimaryOutcome<std::string>> RadiusClient::authenticate(
    std::string username, std::string password) {
  radius::Packet request = client_.new_request();
  request.add("User-Name", username);
  // Hiding mixes the password with the secret and the request's authenticator, so the request has
  // to exist first and its authenticator must not change afterwards.
  request.add("User-Password", radius::hide_password(request, password));
  if (nas_ip_)
    request.add("NAS-IP-Address", *nas_ip_);
  log_packet(log_, "Sending authentication request.", request);

  radius::Packet reply = co_await client_.send(std::move(request));
  log_packet(log_, "Response packet received from the RADIUS server.", reply);

  // A challenge also counts as a refusal here, since this exchange has no second round.
  if (reply.code() != radius::ACCESS_ACCEPT) {
    log_.info("radius.wrongCredentials", {{"username", username}});
    co_return platform::refused(PrimaryRefusal::invalid_credentials);
  }
  log_.info("radius.successfullyAuthenticated", {{"username", username}});

  // A user name that is not an address does not fail the login: the e-mail attribute is tried
  // next.
  if (use_username_as_email_) {
    if (is_valid_email_address(username))
      co_return username;
    log_.info("radius.cannotUseUsernameAsEmail", {{"username", username}});
  }
  co_return get_email_from_response(reply, username);
}

std::string RadiusClient::get_email_from_response(const radius::Packet& response,
                                                  const std::string& username) const {
  const auto values = response.values(email_attr_name_);
  if (values.empty()) {
    log_.debug("radius.noEmailAssigned",
               {{"email_attr_name", email_attr_name_}, {"username", username}});
    // The caller cannot tell this from an attribute whose value is empty.
    return {};
  }
  const radius::AttributeValue& value = values.front();
  if (value.type() == radius::AttributeType::octets) {
    if (!platform::text::is_valid_utf8(value.octets())) {
      throw radius::PacketError("attribute " + email_attr_name_ + " is not UTF-8 text");
    }
    return value.octets();
  }
  return value.text();
}

boost::asio::awaitable<radius::Packet> RadiusClient::proxy_request(const radius::Packet& packet) {
  // The received request stays as its RADIUS client sent it: the handler
  // answers it, and another source may still be asked with it.
  radius::Packet forwarded = packet;
  if (nas_ip_)
    forwarded.set("NAS-IP-Address", *nas_ip_);
  if (forward_with_own_secret_) {
    // The Request Authenticator stays: CHAP without CHAP-Challenge uses it
    // as the challenge. The Message-Authenticator is computed anew on
    // sending, with the packet's secret.
    forwarded.set_secret(secret_);
    // Read from the received packet, whose secret still opens it; the copy already has ours.
    // set_secret must come before hide_password, which works with the secret of the packet it is
    // given. A request with no User-Password, such as a CHAP one, or with an empty one skips this
    // step.
    const auto hidden = packet.values("User-Password");
    if (!hidden.empty() && !hidden.front().octets().empty()) {
      const std::string password = radius::recover_password(packet, hidden.front().octets());
      forwarded.set("User-Password", radius::hide_password(forwarded, password));
    }
  }
  // Taken before the packet is moved into send.
  const radius::Authenticator request_authenticator = forwarded.authenticator();
  radius::Packet reply = co_await client_.send(std::move(forwarded));
  reply.set_authenticator(request_authenticator);
  // The received packet's secret, not the copy's, which may be this source's own: with the wrong
  // one the RADIUS client would discard the relayed reply.
  reply.set_secret(packet.secret());
  co_return reply;
}

}  // namespace zolmar
