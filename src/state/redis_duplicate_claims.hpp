#pragma once

#include <memory>
#include <string>

#include "radius/duplicate_claims.hpp"
#include "state/shared_state_store.hpp"

namespace zolmar {

// Claims in the shared store: SET NX with the lifetime of the listeners'
// duplicate cache entries, so a claim lasts as long as a client keeps
// retransmitting.
class RedisDuplicateClaims : public DuplicateClaims {
 public:
  RedisDuplicateClaims(std::shared_ptr<SharedStateStore> store, std::string key_prefix);

  boost::asio::awaitable<bool> claim(std::string client_address, std::uint8_t identifier,
                                     platform::radius::Authenticator authenticator) override;

 private:
  std::shared_ptr<SharedStateStore> store_;
  const std::string prefix_;
};

}  // namespace zolmar
