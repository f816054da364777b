#include "platform/http/curl_failure_probe.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/descriptor_headroom.hpp"

namespace zolmar::platform::http {

namespace {

using SharedHandshake = std::shared_ptr<bool>;

void free_handshake(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SharedHandshake*>(data);
}

int handshake_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_handshake);
  return index;
}

// Runs at each step of the handshake; the last exit tells how it ended.
// SSL_ERROR_SYSCALL with an empty error queue is the connection ending under
// TLS (end of stream or a socket error); a TLS error or alert is
// SSL_ERROR_SSL.
void on_tls_info(const SSL* ssl, int where, int result) {
  if ((where & SSL_CB_EXIT) == 0)
    return;
  auto* handshake =
      static_cast<SharedHandshake*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), handshake_index()));
  if (handshake != nullptr)
    **handshake = result <= 0 && SSL_get_error(ssl, result) == SSL_ERROR_SYSCALL;
}

}  // namespace

CurlFailureProbe::CurlFailureProbe() : handshake_cut_(std::make_shared<bool>(false)) {}

curl_socket_t CurlFailureProbe::open_socket(void* probe, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    static_cast<CurlFailureProbe*>(probe)->socket_errno_ = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

CURLcode CurlFailureProbe::on_tls_context(CURL*, void* context, void* probe) {
  auto* handshake =
      new (std::nothrow) SharedHandshake(static_cast<CurlFailureProbe*>(probe)->handshake_cut_);
  if (handshake == nullptr)
    return CURLE_OUT_OF_MEMORY;
  auto* tls = static_cast<SSL_CTX*>(context);
  if (handshake_index() < 0 || SSL_CTX_set_ex_data(tls, handshake_index(), handshake) != 1) {
    delete handshake;
    return CURLE_OUT_OF_MEMORY;
  }
  SSL_CTX_set_info_callback(tls, &on_tls_info);
  return CURLE_OK;
}

CURLcode CurlFailureProbe::attach(CURL* handle) {
  CURLcode result = curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  if (result == CURLE_OK)
    result = curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
  // A TLS library without an SSL_CTX refuses this hook; a handshake ended by
  // the connection then reads as a protocol error, never as unreachable.
  if (result == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context) == CURLE_OK) {
    result = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this);
  }
  return result;
}

CurlFailure CurlFailureProbe::failure(CURL* handle, CURLcode code, const char* error_text) const {
  CurlFailure failure;
  failure.code = code;
  long os_errno = 0;
  if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK)
    failure.os_errno = os_errno;
  failure.socket_errno = socket_errno_;
  failure.tls_handshake_cut = *handshake_cut_;
  // libcurl says this one only in words: its lookup thread, or the
  // descriptors that thread needs, could not be had.
  failure.lookup_not_started =
      error_text != nullptr && std::strstr(error_text, "thread failed to start") != nullptr;
  failure.descriptors_to_spare = descriptors_to_spare(LOOKUP_DESCRIPTOR_MARGIN);
  return failure;
}

}  // namespace zolmar::platform::http
