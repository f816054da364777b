#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/auth_method.hpp"
#include "common/fail_mode.hpp"
#include "common/server_mode.hpp"

namespace zolmar {

// How a server's RADIUS clients reach it.
enum class ListenerTransport {
  udp,
  // RADIUS over tls (RFC 6614) with client certificates.
  tls,
};

// The certificates of a server with TRANSPORT "tls". Absolute paths, checked
// to be readable when the configuration is read.
struct TlsListenerConfig {
  std::string cert_file;
  std::string key_file;
  // Clients must present a certificate issued by a CA in this file.
  std::string client_ca_file;
  // When not empty, the client certificate must hold one of these names
  // (subject alternative name or common name).
  std::vector<std::string> client_names;
};

// The settings of one server (one RADIUS listener), built by ProxyConfig from
// one entry of SERVERS and read-only afterwards.
struct ServerConfig {
  // Server {n} "{mode}" ({IP}:{PORT}); prefixes the server's log lines.
  std::string name;
  // Local address to bind, IPv4 or IPv6; empty for all local IPv4
  // addresses, "::" for all addresses of both families.
  std::string host;
  // UDP or TCP port (1812, or 2083 for TLS by default). Not range-checked
  // here: the listener's bind refuses what the system cannot use.
  std::int64_t port = 1812;
  ListenerTransport transport = ListenerTransport::udp;
  // Set when transport is TLS.
  TlsListenerConfig tls;
  ServerMode mode = ServerMode::standard;
  // Auth-source section names in the order they are tried. Never empty; not
  // resolved for nocred servers.
  std::vector<std::string> auth_sources_names;
  bool use_append_mode = false;
  std::string append_mode_separator = ",";
  std::string zolmar_token;
  std::string zolmar_secret;
  FailMode fail_mode = FailMode::bypass;
  // PUSH and EMAIL only, in configured order, duplicates kept. Never empty.
  std::vector<AuthMethod> auth_methods;
  // Class attribute of Access-Accept replies when not empty.
  std::string radius_class_attr;
  // Access-Reject replies carry a short Reply-Message saying why.
  bool reply_messages = true;
  // The Reply-Message of every Access-Challenge (mode challenge): the
  // question the user answers with a method or a code. Never empty; built
  // from auth_methods unless configured.
  std::string challenge_prompt;
  bool use_username_as_email = false;
  // Drop Access-Requests without Message-Authenticator. Defaults to true in
  // mode nocred, where nothing else shows that a request knows the secret.
  bool require_message_authenticator = false;
  // Drop Access-Requests that carry Proxy-State but no Message-Authenticator.
  bool limit_proxy_state = false;
  // Bounds on what outside input can make the server hold. A request beyond
  // one of them is rejected.
  // Users with a second factor under way.
  std::int64_t max_pending_authentications = 10000;
  // Requests waiting on one pending authentication besides the first; more
  // are dropped (their client retransmits).
  std::int64_t max_joined_requests = 8;
  // Live challenge States, in all and per user name.
  std::int64_t max_challenge_states = 100000;
  std::int64_t max_challenge_states_per_user = 5;
  // Requests whose password is being checked with the auth sources at once.
  std::int64_t max_primary_checks = 1000;
  // Lifetime of the events connection, seconds; not configurable.
  std::int64_t socket_lifetime = 600;
};

}  // namespace zolmar
