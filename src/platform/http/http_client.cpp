#include "platform/http/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace zolmar::platform::http {
namespace {

// curl_global_init is not thread-safe; run it once, before the first handle.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpTransportError(false, "curl_global_init failed");
    }
  });
}

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init_once();
}

HttpResponse HttpClient::post(const std::string& url, const Headers& headers, std::string_view body,
                              std::chrono::milliseconds timeout) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    throw HttpTransportError(false, "curl_easy_init failed");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown)
      throw HttpTransportError(false, "out of memory building headers");
    header_list.release();
    header_list.reset(grown);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (curl_slist* grown = curl_slist_append(header_list.get(), "Expect:")) {
    header_list.release();
    header_list.reset(grown);
  }

  HttpResponse response;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Signals cannot carry time-outs across threads; resolve without them.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.test_ca_bundle.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.test_ca_bundle.c_str());
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_to_string);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    throw HttpTransportError(code == CURLE_OPERATION_TIMEDOUT, description);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace zolmar::platform::http
