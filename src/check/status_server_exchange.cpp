/*
 * Builds one Status-Server packet and sorts the datagrams that come back into verdicts. The
 * identifier, authenticator and secret given at construction stay in request_, and judge() checks
 * against the same values that request() encodes, so one object stands for one request. Neither
 * method changes the object, so judge() can be called again for each further datagram.
 */
#include "check/status_server_exchange.hpp"

#include <utility>

#include "platform/radius/packet_codec.hpp"

namespace zolmar {

namespace radius = platform::radius;

StatusServerExchange::StatusServerExchange(const radius::Dictionary& dictionary, std::string secret,
                                           std::uint8_t identifier,
                                           const radius::Authenticator& authenticator)
    : request_(dictionary, radius::STATUS_SERVER, identifier, authenticator, std::move(secret)) {}

std::string StatusServerExchange::request() const {
  return radius::encode_request(request_, true);
}

StatusServerExchange::Verdict StatusServerExchange::judge(std::string_view datagram) const {
  // The size test comes first because the header bytes are read right after it.
  if (datagram.size() < radius::HEADER_SIZE ||
      static_cast<std::uint8_t>(datagram[1]) != request_.identifier())
    return Verdict::not_ours;
  // Length is big-endian: bytes 0x01 0x2C give 300. Without the inner casts a signed char of 0x80
  // or more would turn negative.
  const std::size_t length =
      (static_cast<std::size_t>(static_cast<std::uint8_t>(datagram[2])) << 8) |
      static_cast<std::uint8_t>(datagram[3]);
  if (length < radius::HEADER_SIZE || length > datagram.size())
    return Verdict::not_ours;
  // Bytes beyond Length are padding in RADIUS and must be cut off before the authenticators are
  // computed.
  datagram = datagram.substr(0, length);
  if (!radius::verify_response_authenticator(datagram, request_.authenticator(), request_.secret()))
    return Verdict::wrong_secret;
  switch (
      radius::check_message_authenticator(datagram, request_.secret(), request_.authenticator())) {
    case radius::MessageAuthenticatorCheck::invalid:
      return Verdict::wrong_secret;
    case radius::MessageAuthenticatorCheck::absent:
      // The code is looked at only once the Response Authenticator has verified, since that covers
      // the code as well.
      return static_cast<std::uint8_t>(datagram[0]) == radius::ACCESS_ACCEPT
                 ? Verdict::unsigned_answer
                 : Verdict::unexpected_code;
    case radius::MessageAuthenticatorCheck::valid:
      break;
  }
  return static_cast<std::uint8_t>(datagram[0]) == radius::ACCESS_ACCEPT ? Verdict::alive
                                                                         : Verdict::unexpected_code;
}

}  // namespace zolmar
