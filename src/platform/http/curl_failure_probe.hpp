#pragma once

#include <curl/curl.h>

#include <memory>

#include "platform/http/curl_failure.hpp"

namespace zolmar::platform::http {

// Hooks on one libcurl transfer for what libcurl does not report itself: a
// socket() that failed (libcurl says only "couldn't connect", without the
// system error) and whether a TLS handshake ended with the connection or on a
// TLS error. Attach before the transfer; when it failed, failure() collects
// the facts for classify_curl_failure. Must outlive the transfer; the handle
// must not keep the hooks for a later transfer (curl_easy_reset clears them).
class CurlFailureProbe {
 public:
  CurlFailureProbe();
  CurlFailureProbe(const CurlFailureProbe&) = delete;
  CurlFailureProbe& operator=(const CurlFailureProbe&) = delete;

  // Installs the hooks; gives libcurl's result of setting them.
  CURLcode attach(CURL* handle);

  // The facts of a transfer that ended with `code`; `error_text` is the
  // transfer's CURLOPT_ERRORBUFFER.
  CurlFailure failure(CURL* handle, CURLcode code, const char* error_text) const;

 private:
  static curl_socket_t open_socket(void* probe, curlsocktype purpose, curl_sockaddr* address);
  static CURLcode on_tls_context(CURL* handle, void* context, void* probe);

  // Whether the last TLS handshake ended with the connection. Shared with the
  // TLS context of each connection the transfer opens, which libcurl may keep
  // (and call back from) after the transfer.
  std::shared_ptr<bool> handshake_cut_;
  int socket_errno_ = 0;
};

}  // namespace zolmar::platform::http
