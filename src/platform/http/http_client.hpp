#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http_types.hpp"

namespace zolmar::platform::http {

struct HttpClientOptions {
  // TEST ONLY. A PEM file of CA certificates that replaces the default trust
  // store for server certificate checks, so tests can trust the certificate of
  // a local test server. Empty (the default, and the only production setting):
  // the default trust store of the system is used. Verification of the server
  // certificate and host name is on in either case and cannot be turned off.
  std::string test_ca_bundle;
};

// Blocking HTTP(S) client on libcurl. Meant for worker threads: a call holds
// its thread until the answer is read or the time limit strikes. Any number of
// threads may call post() at once. Finished requests leave their handle, with
// its open connection and loaded trust store, to the next request, so a login's
// several calls to one service do not each pay for a TCP and TLS handshake.
class HttpClient {
 public:
  // The APIs we call answer with small documents; a larger answer is refused
  // rather than buffered without bound.
  static constexpr size_t MAX_ANSWER_BYTES = 1024 * 1024;

  // Handles kept for reuse: a burst beyond this many closes the rest, and a
  // handle unused for IDLE_HANDLE_LIFETIME is closed with its connection.
  static constexpr size_t MAX_IDLE_HANDLES = 16;
  static constexpr std::chrono::seconds IDLE_HANDLE_LIFETIME{30};

  explicit HttpClient(HttpClientOptions options = {});

  // POSTs body with the given headers (in order, after those the library adds
  // by itself: Host, Content-Length). The time limit covers connecting,
  // sending and reading the answer. Any HTTP status gives an HttpResponse; throws
  // HttpTransportError when no answer arrived or it exceeds MAX_ANSWER_BYTES.
  // Redirects are not followed.
  HttpResponse post(const std::string& url, const Headers& headers, std::string_view body,
                    std::chrono::milliseconds timeout) const;

 private:
  class HandlePool;

  HttpResponse perform_post(const std::string& url, const Headers& headers, std::string_view body,
                            std::chrono::milliseconds timeout) const;

  HttpClientOptions options_;
  std::shared_ptr<HandlePool> handles_;
};

}  // namespace zolmar::platform::http
