#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_types.hpp"
#include "platform/net/outbound_proxy.hpp"

namespace zolmar::platform::http {

struct AsyncHttpClientOptions {
  // TEST ONLY. A PEM file of CA certificates that replaces the default trust
  // store for server certificate checks, so tests can trust the certificate of
  // a local test server. Empty (the default, and the only production setting):
  // the default trust store of the system is used. Verification of the server
  // certificate and host name is on in either case and cannot be turned off.
  std::string test_ca_bundle;
  // https goes through a CONNECT tunnel; http is sent to the proxy as an
  // absolute-form request.
  std::optional<net::OutboundProxy> proxy;
  // Kept-alive connections waiting for the next call, per scheme, host and
  // port; a burst beyond this many closes the rest.
  std::size_t max_idle_connections_per_host = 16;
  // A connection unused this long is closed.
  std::chrono::seconds idle_lifetime{30};
};

// HTTP(S) client on the event loop: every call is a coroutine, so many calls
// may be in flight at once on the loop's one thread, each holding one
// descriptor. Finished calls leave their connection to the next call to the
// same service, so a login's several calls do not each pay for a TCP and TLS
// handshake. Use it on the executor's thread only.
class AsyncHttpClient {
 public:
  // The APIs we call answer with small documents; a larger answer is refused
  // rather than buffered without bound.
  static constexpr std::size_t MAX_ANSWER_BYTES = 1024 * 1024;
  // Longest answer head (status line and header fields) accepted.
  static constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

  // Sets up the TLS context; throws HttpTransportError (local_resource) when
  // the trust store cannot be loaded.
  explicit AsyncHttpClient(boost::asio::any_io_executor executor,
                           AsyncHttpClientOptions options = {});
  ~AsyncHttpClient();
  AsyncHttpClient(const AsyncHttpClient&) = delete;
  AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

  // POSTs body with the given headers (in order, after Host and
  // Content-Length). The time limit covers connecting, the TLS handshake,
  // sending and reading the answer. Any HTTP status gives an HttpResponse;
  // throws HttpTransportError with its reason when no answer arrived, the URL
  // is not usable, or the answer exceeds MAX_ANSWER_BYTES. Redirects are not
  // followed. A kept-alive connection that the server turns out to have
  // closed before any byte of the answer is replaced by a new one, once.
  // `url` and `headers` are read before the first suspension only.
  boost::asio::awaitable<HttpResponse> post(const std::string& url, const Headers& headers,
                                            std::string_view body,
                                            std::chrono::milliseconds timeout);

  // Kept-alive connections now waiting for a call, over every host.
  std::size_t idle_connections() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zolmar::platform::http
