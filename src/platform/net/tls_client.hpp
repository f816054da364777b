#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

namespace zolmar::platform::net {

// A TLS client context: TLS 1.2 or later, peer verification on. Trusts the
// system's default store, or, when `test_ca_bundle` names a PEM file (TEST
// ONLY), the certificates in it instead. Throws boost::system::system_error
// when the context or the trust store cannot be set up.
boost::asio::ssl::context make_tls_client_context(const std::string& test_ca_bundle);
// The same, trusting `authorities` instead of the system's store when there
// are any (a certificate given twice is harmless).
boost::asio::ssl::context make_tls_client_context(
    const std::vector<std::shared_ptr<X509>>& authorities);

// Readies a client stream for its handshake with `host`: the server name sent
// (unless `host` is an address) and the certificate checked against `host`.
// Throws boost::system::system_error when the library refuses a setting.
void prepare_tls_client(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                        const std::string& host);

}  // namespace zolmar::platform::net
