/*
 * Builds the OpenSSL context for mutual TLS and puts the outcome of a handshake into words.
 * make_tls_server_context loads the files, then may install a callback that adds a name check to
 * the library's own chain check. The error code that callback sets is the one
 * handshake_failure_reason later reads from the session, so the two must agree on it. Texts for
 * load errors come from OpenSSL's per-thread error queue, hence the clearing around its use.
 */
#include "platform/net/tls_server_context.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/verify_context.hpp>
#include <boost/system/system_error.hpp>

#include "platform/net/authority.hpp"

namespace zolmar::platform::net {

namespace ssl = boost::asio::ssl;

namespace {

// Takes the oldest queued error and drops the rest, so nothing lingers to be blamed on a later
// call.
std::string last_library_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool holds_name(X509* certificate, const std::string& name) {
  // An IP address is looked for among the certificate's IP entries only, not in its common name.
  if (is_ip_address(name))
    return X509_check_ip_asc(certificate, name.c_str(), 0) == 1;
  // Exact names only: a wildcard in the certificate does not stand for a
  // listed name, and the common name counts even beside DNS names.
  return X509_check_host(certificate, name.data(), name.size(),
                         X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT | X509_CHECK_FLAG_NO_WILDCARDS,
                         nullptr) == 1;
}

}  // namespace

std::shared_ptr<ssl::context> make_tls_server_context(const TlsServerSettings& settings) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    throw TlsSetupError("cannot require TLS 1.2: " + last_library_error());
  // Without tickets TLS 1.3 could still resume through the server's session cache, so both are
  // switched off.
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);

  const auto load = [&](const std::string& what, const std::string& file, auto&& step) {
    boost::system::error_code ec;
    step(ec);
    if (ec)
      throw TlsSetupError("cannot use the " + what + " " + file + ": " + last_library_error());
  };
  load("certificate file", settings.cert_file,
       [&](auto& ec) { context->use_certificate_chain_file(settings.cert_file, ec); });
  load("key file", settings.key_file,
       [&](auto& ec) { context->use_private_key_file(settings.key_file, ssl::context::pem, ec); });
  if (SSL_CTX_check_private_key(native) != 1) {
    throw TlsSetupError("the key file " + settings.key_file + " does not match the certificate " +
                        settings.cert_file);
  }
  load("client CA file", settings.client_ca_file,
       [&](auto& ec) { context->load_verify_file(settings.client_ca_file, ec); });
  // Tells clients which CAs are accepted, so one with several certificates
  // picks the right one.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.client_ca_file.c_str()))
    SSL_CTX_set_client_CA_list(native, names);
  // A CA list that could not be read here is let pass: it is only a hint to clients, and
  // verification rests on load_verify_file. Its errors must not stay queued.
  ERR_clear_error();

  // verify_peer alone would let a client through that sends no certificate.
  context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  if (!settings.client_names.empty()) {
    context->set_verify_callback(
        [names = settings.client_names](bool preverified, ssl::verify_context& verify) {
          X509_STORE_CTX* store = verify.native_handle();
          // Runs for the certificates of the chain in turn: with a root, one intermediate and a
          // leaf, at depths 2, 1 and 0. Only the client's own, at 0, is held against the names,
          // and a failed chain check stays failed.
          if (!preverified || X509_STORE_CTX_get_error_depth(store) != 0)
            return preverified;
          X509* certificate = X509_STORE_CTX_get_current_cert(store);
          for (const auto& name : names)
            if (holds_name(certificate, name))
              return true;
          X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
          return false;
        });
  }
  return context;
}

std::string handshake_failure_reason(SSL* ssl, const std::string& error_message) {
  // A client that sent no certificate also leaves X509_V_OK, so the caller's message is used then,
  // as it is without a session.
  const long result = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (result == X509_V_ERR_HOSTNAME_MISMATCH)
    return "client certificate refused: it holds none of the permitted names";
  if (result != X509_V_OK)
    return std::string("client certificate refused: ") + X509_verify_cert_error_string(result);
  return error_message;
}

std::string peer_certificate_name(SSL* ssl) {
  // Borrowed from the session, so not freed here; the alternatives decoded below are our own and
  // are.
  X509* certificate = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (!certificate)
    return {};
  char common_name[256];
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common_name,
                                sizeof common_name) > 0)
    return common_name;
  std::string name;
  auto* alternatives = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (alternatives && sk_GENERAL_NAME_num(alternatives) > 0) {
    const GENERAL_NAME* first = sk_GENERAL_NAME_value(alternatives, 0);
    if (first->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = first->d.dNSName;
      // ASN.1 strings need not end in a zero byte, so the length is passed along.
      name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                  static_cast<std::size_t>(ASN1_STRING_length(dns)));
    }
  }
  GENERAL_NAMES_free(alternatives);
  return name;
}

}  // namespace zolmar::platform::net
