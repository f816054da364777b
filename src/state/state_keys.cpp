/*
 * Builds key names by plain concatenation, from a server prefix that ends in a colon and a word
 * for the kind of key. Proxies find each other's entries only if they build identical text, so a
 * change of spelling here separates them from proxies still using the old one.
 */
#include "state/state_keys.hpp"

#include <openssl/sha.h>

#include <array>
#include <span>

#include "platform/text/hex.hpp"

namespace zolmar {

namespace {

// Upper-case digits: proxies sharing a store must spell the same key alike.
std::string hex(std::span<const std::uint8_t> octets) {
  return platform::text::hex(octets, platform::text::HexCase::upper);
}

}  // namespace

std::string server_key_prefix(std::size_t position, ServerMode mode, const std::string& token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // Fills all 32 octets of the digest; the key uses the first 8.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return "zolmarauthproxy:" + std::to_string(position) + ":" + std::string(to_string(mode)) + ":" +
         hex(std::span(digest).first(8)) + ":";
}

std::string state_key(const std::string& prefix, const std::string& state) {
  return prefix + "state:" + state;
}

// The user name comes last, so colons in it cannot run into a following field.
std::string user_states_key(const std::string& prefix, const std::string& username) {
  return prefix + "user-states:" + username;
}

std::string request_claim_key(const std::string& prefix, const std::string& client_address,
                              std::uint8_t identifier,
                              const platform::radius::Authenticator& authenticator) {
  // to_string() writes the identifier as a number: 7 becomes the digit 7, not a control character.
  return prefix + "request:" + client_address + ":" + std::to_string(identifier) + ":" +
         hex(authenticator);
}

}  // namespace zolmar
