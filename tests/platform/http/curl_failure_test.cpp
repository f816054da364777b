/*
 * Checks how the facts recorded about a failed transfer become a TransportFailure. A table pairs
 * sets of facts with the reason expected for them, and one loop passes each set to
 * classify_curl_failure. No transfer is run: errno values and flags are written straight into
 * CurlFailure, so a row depends on nothing but the facts it sets.
 */
#include "platform/http/curl_failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace zolmar::platform::http {
namespace {

// The facts no real peer can produce on demand (a thread that would not
// start, a system error libcurl saw) and the code families, one row each.
TEST(ClassifyCurlFailure, EachFactLeadsToItsReason) {
  using enum TransportFailure;
  // Only the code is set here; the other facts keep the defaults of CurlFailure. A row built from
  // this alone pins what the code means without further evidence, as with CURLE_COULDNT_CONNECT
  // and no errno, which counts as local_resource.
  const auto failure = [](CURLcode code) {
    CurlFailure facts;
    facts.code = code;
    return facts;
  };
  // Takes the facts by value, so the change lands on a copy that is handed back, and a row can be
  // written as one expression.
  const auto with = [](CurlFailure facts, auto change) {
    change(facts);
    return facts;
  };
  struct Case {
    const char* name;
    CurlFailure facts;
    TransportFailure reason;
  };
  const std::vector<Case> cases = {
      {"time limit", failure(CURLE_OPERATION_TIMEDOUT), unreachable},
      {"name not found", failure(CURLE_COULDNT_RESOLVE_HOST), unreachable},
      {"lookup thread not started",
       with(failure(CURLE_COULDNT_RESOLVE_HOST), [](auto& f) { f.lookup_not_started = true; }),
       local_resource},
      {"name not found while descriptors are short",
       with(failure(CURLE_COULDNT_RESOLVE_PROXY), [](auto& f) { f.descriptors_to_spare = false; }),
       local_resource},
      {"connection refused",
       with(failure(CURLE_COULDNT_CONNECT), [](auto& f) { f.os_errno = ECONNREFUSED; }),
       unreachable},
      {"host unreachable",
       with(failure(CURLE_COULDNT_CONNECT), [](auto& f) { f.os_errno = EHOSTUNREACH; }),
       unreachable},
      {"no local port",
       with(failure(CURLE_COULDNT_CONNECT), [](auto& f) { f.os_errno = EADDRNOTAVAIL; }),
       local_resource},
      {"socket() failed, an earlier address refused",
       with(failure(CURLE_COULDNT_CONNECT),
            [](auto& f) {
              // ECONNREFUSED alone gives unreachable, as in the "connection refused" row. With
              // EMFILE in socket_errno the same code must give local_resource, so a failed
              // socket() outweighs the refusal.
              f.os_errno = ECONNREFUSED;
              f.socket_errno = EMFILE;
            }),
       local_resource},
      {"couldn't connect without a system error", failure(CURLE_COULDNT_CONNECT), local_resource},
      {"reset", with(failure(CURLE_RECV_ERROR), [](auto& f) { f.os_errno = ECONNRESET; }),
       unreachable},
      {"no buffer space to send",
       with(failure(CURLE_SEND_ERROR), [](auto& f) { f.os_errno = ENOBUFS; }), local_resource},
      {"empty reply", failure(CURLE_GOT_NOTHING), unreachable},
      {"TLS handshake reset",
       with(failure(CURLE_SSL_CONNECT_ERROR), [](auto& f) { f.os_errno = ECONNRESET; }),
       unreachable},
      {"TLS handshake ended by the connection",
       with(failure(CURLE_SSL_CONNECT_ERROR), [](auto& f) { f.tls_handshake_cut = true; }),
       unreachable},
      {"TLS error or alert", failure(CURLE_SSL_CONNECT_ERROR), protocol},
      {"certificate or host name", failure(CURLE_PEER_FAILED_VERIFICATION), tls_identity},
      {"trust store unreadable", failure(CURLE_SSL_CACERT_BADFILE), tls_identity},
      {"out of memory", failure(CURLE_OUT_OF_MEMORY), local_resource},
      {"not HTTP", failure(CURLE_UNSUPPORTED_PROTOCOL), protocol},
      {"malformed answer", failure(CURLE_WEIRD_SERVER_REPLY), protocol},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(to_string(classify_curl_failure(c.facts)), to_string(c.reason)) << c.name;
  }
}

}  // namespace
}  // namespace zolmar::platform::http
