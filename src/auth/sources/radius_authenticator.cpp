/*
 * Judges a user against an upstream RADIUS server in one of two ways, chosen once at construction.
 * With forwarding off, `judge` leaves the work to the base class, and `check_password` has the
 * client send a request of its own. With forwarding on, the received packet goes upstream and the
 * code of the reply decides between accept, reject and challenge. Both ways share one client and
 * turn its timeout into the same ConnectionError.
 */
#include "auth/sources/radius_authenticator.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "common/exceptions.hpp"
#include "platform/radius/client.hpp"
#include "radius/log_packet.hpp"

namespace zolmar {

namespace radius = platform::radius;

namespace {

constexpr const char* TIMEOUT_MESSAGE = "Radius: Connection failed due to exceeded timeout.";

// Attributes that belong to one hop and are never merged into our own
// Access-Accept: the Message-Authenticator is computed anew for every reply,
// and the transporter echoes the RADIUS client's Proxy-States itself (the
// upstream server's copies would double them).
bool is_per_hop(const std::string& name) {
  return name == "Message-Authenticator" || name == "Proxy-State";
}

}  // namespace

RadiusAuthenticator::RadiusAuthenticator(
    boost::asio::any_io_executor executor, std::shared_ptr<const radius::Dictionary> dictionary,
    const std::string& server_ip, std::uint16_t port, std::string secret,
    std::chrono::duration<double> timeout, int retries, std::optional<std::string> nas_ip,
    std::string email_attr_name, bool use_username_as_email, const std::string& server_name,
    bool proxy_requests, bool require_message_authenticator, std::shared_ptr<ServerMetrics> metrics,
    std::string source_name, bool forward_with_own_secret)
    : AbstractAuthenticator(std::move(metrics), std::move(source_name)),
      proxy_requests_(proxy_requests),
      log_("zolmar.src.auth.authenticators.radius_authenticator", server_name),
      radius_client_(std::move(executor), std::move(dictionary), server_ip, port, std::move(secret),
                     timeout, retries, std::move(nas_ip), std::move(email_attr_name),
                     use_username_as_email, server_name, require_message_authenticator,
                     forward_with_own_secret) {}

boost::asio::awaitable<PrimaryOutcome<UserEmail>> RadiusAuthenticator::check_password(
    std::string username, std::string password) {
  log_.info("radius.startedAuthProcess", {{"username", username}});
  try {
    PrimaryOutcome<std::string> checked =
        co_await radius_client_.authenticate(username, std::move(password));
    if (!checked)
      co_return platform::refused(checked.refusal());
    co_return UserEmail(std::move(checked).value());
  } catch (const radius::TimeoutError&) {
    // Only a timeout is translated; a PacketError from an e-mail value that is not UTF-8, for one,
    // leaves unchanged.
    throw ConnectionError(TIMEOUT_MESSAGE);
  }
}

boost::asio::awaitable<radius::Packet> RadiusAuthenticator::proxy_request(
    const radius::Packet& packet) {
  try {
    // Awaited inside the try because the timeout is thrown when the await resumes, and only a
    // handler around the await can catch it.
    co_return co_await radius_client_.proxy_request(packet);
  } catch (const radius::TimeoutError&) {
    throw ConnectionError(TIMEOUT_MESSAGE);
  }
}

boost::asio::awaitable<SourceAnswer> RadiusAuthenticator::judge(const RadiusRequest& request,
                                                                std::string password) {
  if (!proxy_requests_)
    co_return co_await AbstractAuthenticator::judge(request, std::move(password));

  // From here on `password` is not used, as the packet carries the credentials itself. A request
  // without a User-Name is still forwarded; the empty string only serves the logs and the e-mail
  // lookup.
  const std::string username = request.username().value_or("");
  log_.info("radius.startedAuthProcess", {{"username", username}});
  log_packet(log_, "PROXY_REQUESTS set to true. Proxying the request from user: " + username,
             request.packet());
  radius::Packet reply = co_await proxy_request(request.packet());
  log_packet(log_, "Response packet received from the RADIUS server", reply);

  if (reply.code() == radius::ACCESS_ACCEPT) {
    log_.info("radius.successfullyAuthenticated", {{"username", username}});
    // Throws when the value is octets that are not UTF-8, and then the upstream accept yields no
    // answer at all.
    UserEmail email = radius_client_.get_email_from_response(reply, username);
    RadiusTransporter::AcceptAttrs accept_attrs;
    // An accept is not relayed but rebuilt from these pairs. From a reply with Class, Proxy-State
    // and Message-Authenticator only Class is kept, its values together under the one name.
    for (const std::string& name : reply.names()) {
      if (!is_per_hop(name))
        accept_attrs.emplace_back(name, reply.values(name));
    }
    co_return SourceAnswer::accept(std::move(email), std::move(accept_attrs));
  }
  if (reply.code() == radius::ACCESS_REJECT) {
    log_.info("radius.wrongCredentials", {{"username", username}});
    // The whole packet is handed on, unlike for an accept; proxy_request has already given it the
    // authenticator and secret that relaying needs.
    co_return SourceAnswer::reject(std::move(reply));
  }
  // An upstream Access-Challenge is no verdict yet: its answer comes as a
  // request of its own.
  co_return SourceAnswer::challenge(std::move(reply));
}

}  // namespace zolmar
