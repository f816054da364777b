#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "platform/named_error.hpp"

namespace zolmar::platform::net {

// The certificate, key or CA file of a TLS server cannot be used.
using TlsSetupError = NamedErrorOf<"TLSSetupError">;

// What a TLS server presents and whom it lets in.
struct TlsServerSettings {
  std::string cert_file;       // PEM, the server's certificate and its chain
  std::string key_file;        // PEM, its private key
  std::string client_ca_file;  // PEM, the CAs that issue client certificates
  // When not empty, the client certificate must hold one of these names
  // exactly, as a subject alternative name (DNS or IP) or as common name.
  std::vector<std::string> client_names;
};

// A server context with mutual TLS: TLS 1.2 or later, the system's cipher
// policy, a client certificate required and verified against the CA file
// (and the names, when given). No session resumption, so every connection
// proves its certificate anew. Throws TlsSetupError naming the file and the
// library's reason when something cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> make_tls_server_context(
    const TlsServerSettings& settings);

// Why a server handshake failed, for the log: the certificate check's reason
// when the client certificate was refused, the library's otherwise.
std::string handshake_failure_reason(SSL* ssl, const std::string& error_message);

// The common name of the peer's certificate, or its first subject
// alternative name when it has none; "" without a certificate.
std::string peer_certificate_name(SSL* ssl);

}  // namespace zolmar::platform::net
