#include "platform/http/curl_failure.hpp"

namespace zolmar::platform::http {

TransportFailure classify_curl_failure(const CurlFailure& failure) {
  const auto by_os_error = [&](TransportFailure otherwise) {
    return failure.os_errno != 0 ? classify_errno(static_cast<int>(failure.os_errno)) : otherwise;
  };
  switch (failure.code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::unreachable;

    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      // Without descriptors or a thread the lookup fails just as for a name
      // that does not exist.
      return failure.lookup_not_started || !failure.descriptors_to_spare
                 ? TransportFailure::local_resource
                 : TransportFailure::unreachable;

    case CURLE_COULDNT_CONNECT:
      if (failure.socket_errno != 0)
        return TransportFailure::local_resource;
      // No system error is what libcurl reports when it could not even make
      // the socket: not a sign of a peer that is away.
      return by_os_error(TransportFailure::local_resource);

    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      // Reset or end of stream before the whole answer.
      return by_os_error(TransportFailure::unreachable);

    case CURLE_SSL_CONNECT_ERROR:
      // A reset carries its system error; an end of stream shows only in the
      // handshake's own state. Everything else is a TLS error or alert.
      return by_os_error(failure.tls_handshake_cut ? TransportFailure::unreachable
                                                   : TransportFailure::protocol);

    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CERTPROBLEM:
      return TransportFailure::tls_identity;

    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
      return TransportFailure::local_resource;

    default:
      return TransportFailure::protocol;
  }
}

}  // namespace zolmar::platform::http
