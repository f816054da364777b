#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/server_mode.hpp"
#include "platform/radius/packet.hpp"

namespace zolmar {

// The names of the keys a proxy writes to the shared store.
//
// Every key starts with its server's prefix. Proxies that share a store know
// "the same server" by what their configurations share: its position in
// SERVERS (from 1), its mode and its service token. The token goes in as the
// first 16 hex digits of its SHA-256, never itself. Listening address and
// port stay out: two proxies on one host listen on different ports.
std::string server_key_prefix(std::size_t position, ServerMode mode, const std::string& token);

// A challenge State.
std::string state_key(const std::string& prefix, const std::string& state);
// The list of a user's live States, oldest first. Named apart from the
// counter that proxies of earlier versions keep, so that both can share a
// store while they are replaced one by one.
std::string user_states_key(const std::string& prefix, const std::string& username);
// The claim on a request (see DuplicateClaims).
std::string request_claim_key(const std::string& prefix, const std::string& client_address,
                              std::uint8_t identifier,
                              const platform::radius::Authenticator& authenticator);

}  // namespace zolmar
