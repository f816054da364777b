/*
 * Builds TLS client contexts and readies single streams for their handshake. Both public makers
 * give make_context a function that fills the trust store, so the version floor and peer
 * verification are the same for either. prepare_tls_client adds what depends on the host and has
 * to run before the handshake.
 */
#include "platform/net/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/system/system_error.hpp>

#include <functional>

#include "platform/net/authority.hpp"

namespace zolmar::platform::net {

namespace ssl = boost::asio::ssl;

namespace {

ssl::context make_context(const std::function<void(ssl::context&)>& trust) {
  ssl::context context(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(ERR_get_error()),
                                  boost::asio::error::get_ssl_category()),
        "cannot require TLS 1.2");
  }
  trust(context);
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace

ssl::context make_tls_client_context(const std::string& test_ca_bundle) {
  return make_context([&](ssl::context& context) {
    if (test_ca_bundle.empty()) {
      context.set_default_verify_paths();
    } else {
      context.load_verify_file(test_ca_bundle);
    }
  });
}

ssl::context make_tls_client_context(const std::vector<std::shared_ptr<X509>>& authorities) {
  return make_context([&](ssl::context& context) {
    if (authorities.empty()) {
      context.set_default_verify_paths();
      return;
    }
    // The store still belongs to the context, so it is not freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    for (const auto& certificate : authorities) {
      // The store takes its own reference to the certificate. One it refuses is passed over, and
      // clearing the thread's OpenSSL error queue keeps that failure from being taken for one of a
      // later call.
      if (X509_STORE_add_cert(store, certificate.get()) != 1)
        ERR_clear_error();
    }
  });
}

void prepare_tls_client(ssl::stream<boost::asio::ip::tcp::socket>& stream,
                        const std::string& host) {
  // The server name extension carries DNS names only, so an address skips it; the certificate
  // check below still applies to it.
  if (!is_ip_address(host) && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(ERR_get_error()),
                                  boost::asio::error::get_ssl_category()),
        "cannot set the TLS server name");
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(host));
}

}  // namespace zolmar::platform::net
