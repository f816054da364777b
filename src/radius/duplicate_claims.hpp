#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "platform/radius/packet.hpp"

namespace zolmar {

// Duplicate detection shared by several proxies: before a request is
// handled, one claim on it is taken in a store they all use; the proxy that
// loses the claim leaves the request to the one that won it (a client's
// retransmission sent to another proxy starts nothing there).
//
// A request is known by its RADIUS client's address, its identifier and its
// Request Authenticator. The source port is left out on purpose: a UDP load
// balancer sends each datagram from a port of its own, so a retransmission
// reaches the proxies from another port than the original.
class DuplicateClaims {
 public:
  virtual ~DuplicateClaims() = default;

  // True when this proxy won the claim and handles the request. Throws
  // StateStoreUnavailable when the store cannot tell.
  virtual boost::asio::awaitable<bool> claim(std::string client_address, std::uint8_t identifier,
                                             platform::radius::Authenticator authenticator) = 0;
};

}  // namespace zolmar
