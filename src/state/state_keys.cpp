#include "state/state_keys.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

namespace zolmar {

namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string text(size * 2 + 1, '\0');
  std::size_t length = 0;
  OPENSSL_buf2hexstr_ex(text.data(), text.size(), &length, bytes, size, '\0');
  text.resize(size * 2);
  return text;
}

}  // namespace

std::string server_key_prefix(std::size_t position, ServerMode mode, const std::string& token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return "zolmarauthproxy:" + std::to_string(position) + ":" + std::string(to_string(mode)) + ":" +
         hex(digest.data(), 8) + ":";
}

std::string state_key(const std::string& prefix, const std::string& state) {
  return prefix + "state:" + state;
}

std::string user_states_key(const std::string& prefix, const std::string& username) {
  return prefix + "user:" + username;
}

std::string request_claim_key(const std::string& prefix, const std::string& client_address,
                              std::uint8_t identifier,
                              const platform::radius::Authenticator& authenticator) {
  return prefix + "request:" + client_address + ":" + std::to_string(identifier) + ":" +
         hex(authenticator.data(), authenticator.size());
}

}  // namespace zolmar
