/*
 * Lets one proxy win each request by writing a key that can be created only once within its
 * lifetime. A store failure reaches the caller as the exception from run(), not as a lost claim.
 */
#include "state/redis_duplicate_claims.hpp"

#include <utility>

#include "radius/duplicate_cache.hpp"
#include "state/state_keys.hpp"

namespace zolmar {

RedisDuplicateClaims::RedisDuplicateClaims(std::shared_ptr<SharedStateStore> store,
                                           std::string key_prefix)
    : store_(std::move(store)), prefix_(std::move(key_prefix)) {}

boost::asio::awaitable<bool> RedisDuplicateClaims::claim(
    std::string client_address, std::uint8_t identifier,
    platform::radius::Authenticator authenticator) {
  std::vector<std::vector<std::string>> set = {
      {"SET", request_claim_key(prefix_, client_address, identifier, authenticator), "1", "NX",
       "EX", std::to_string(DuplicateCache::ENTRY_LIFETIME.count())}};
  const auto replies = co_await store_->run(std::move(set));
  // SET with NX answers nil when the key exists, so the first caller gets true and later ones
  // false until the key expires.
  co_return !replies[0].is_nil();
}

}  // namespace zolmar
