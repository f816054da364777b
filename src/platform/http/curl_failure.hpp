#pragma once

#include <curl/curl.h>

#include "platform/transport_failure.hpp"

namespace zolmar::platform::http {

// What is known of a libcurl transfer that failed: libcurl's own result and
// what our hooks on the transfer saw (CurlFailureProbe gathers it).
struct CurlFailure {
  CURLcode code = CURLE_OK;
  // CURLINFO_OS_ERRNO: the system error of the last connect, send or receive;
  // 0 when there was none (libcurl leaves it 0 when socket() itself fails).
  long os_errno = 0;
  // The errno of a socket() call of this transfer that failed, else 0.
  int socket_errno = 0;
  // The TLS handshake ended because the connection did (end of stream or a
  // socket error), not on a TLS error or alert.
  bool tls_handshake_cut = false;
  // libcurl could not start its name lookup (no thread or descriptors for it).
  bool lookup_not_started = false;
  // LOOKUP_DESCRIPTOR_MARGIN descriptors were free after the failure.
  bool descriptors_to_spare = true;
};

// The reason a failed transfer stands for. Unreachable: a name not found
// (with descriptors to spare and the lookup started), a connection refused,
// unreachable or timed out, the call's time limit, and a connection reset or
// ended before the answer, TLS handshake included. tls_identity: certificate
// or host-name verification failed. local_resource: socket() failed, no
// descriptors or thread for the lookup, libcurl out of memory or not set up.
// Everything else is protocol.
TransportFailure classify_curl_failure(const CurlFailure& failure);

}  // namespace zolmar::platform::http
