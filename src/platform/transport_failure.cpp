/*
 * Sorts errors of the system, the resolver and the TLS layer into the reasons of TransportFailure.
 * classify_system_error looks at the category first, because the same number means different
 * things in different categories, and passes system errors on to classify_errno.
 * classify_resolve_error starts from that result and changes it only when descriptors are scarce.
 * An errno or a category not recognised here does not become unreachable, so it cannot set off a
 * caller's fail-open mode.
 */
#include "platform/transport_failure.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>

#include "platform/descriptor_headroom.hpp"

namespace zolmar::platform {

std::string_view to_string(TransportFailure reason) {
  switch (reason) {
    case TransportFailure::unreachable:
      return "unreachable";
    case TransportFailure::tls_identity:
      return "TLS identity";
    case TransportFailure::local_resource:
      return "local resource";
    case TransportFailure::answer_too_large:
      return "answer too large";
    case TransportFailure::protocol:
      return "protocol";
  }
  return "unknown";
}

TransportFailure classify_errno(int error) {
  switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case ENETRESET:
    case EPIPE:
      return TransportFailure::unreachable;
    default:
      // Exhaustion (EMFILE, ENFILE, ENOMEM, ENOBUFS, EAGAIN, EADDRNOTAVAIL)
      // and errors of our own making alike: nothing here says the peer is gone.
      return TransportFailure::local_resource;
  }
}

TransportFailure classify_system_error(const boost::system::error_code& code) {
  namespace error = boost::asio::error;
  const auto& category = code.category();
  // Both categories hold errno values on POSIX, so one switch serves them.
  if (category == boost::system::system_category() ||
      category == boost::system::generic_category()) {
    return classify_errno(code.value());
  }
  if (category == error::get_misc_category()) {
    // Of Asio's misc errors only end of stream tells something about the peer; others, such as
    // already_open, concern our own use of the socket.
    return code == error::eof ? TransportFailure::unreachable : TransportFailure::local_resource;
  }
  if (category == error::get_netdb_category())
    return TransportFailure::unreachable;  // the name is not known
  if (category == error::get_addrinfo_category())
    return TransportFailure::local_resource;  // a service or socket type we asked for wrongly
  if (category == error::get_ssl_category()) {
    const auto packed = static_cast<unsigned long>(code.value());
    // OpenSSL packs the library and the reason into one number. Reason codes repeat between
    // libraries, so both parts have to match.
    if (ERR_GET_LIB(packed) == ERR_LIB_SSL &&
        ERR_GET_REASON(packed) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      return TransportFailure::tls_identity;
    }
    return TransportFailure::protocol;
  }
  if (category == boost::asio::ssl::error::get_stream_category()) {
    if (code == boost::asio::ssl::error::stream_truncated)
      return TransportFailure::unreachable;  // the connection ended inside TLS
    if (code == boost::asio::ssl::error::unspecified_system_error)
      return TransportFailure::local_resource;
    return TransportFailure::protocol;
  }
  return TransportFailure::protocol;
}

TransportFailure classify_resolve_error(const boost::system::error_code& code) {
  const auto reason = classify_system_error(code);
  // The descriptor check runs only for unreachable, the one reason that could pass for an outage;
  // the other reasons are returned as they are.
  if (reason == TransportFailure::unreachable && !descriptors_to_spare(LOOKUP_DESCRIPTOR_MARGIN))
    return TransportFailure::local_resource;
  return reason;
}

}  // namespace zolmar::platform
